/* Stands for code injected into a signed client through the dynamic loader. With
   TOBIRI_WIPE_ENVIRON set it also overwrites the loader variables in the process's initial
   environment, so that only its mapping gives it away. */
#include <stdlib.h>
#include <string.h>

extern char** environ;

__attribute__((constructor)) static void injected(void) {
    if (getenv("TOBIRI_WIPE_ENVIRON") == NULL) {
        return;
    }
    for (char** e = environ; *e != NULL; ++e) {
        if (strncmp(*e, "LD_", 3) == 0) {
            memset(*e, 'X', strcspn(*e, "="));
        }
    }
}
