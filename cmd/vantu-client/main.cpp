// vantu-client: the tunnelling proxy client.
#include "asiox/heap.hpp"
#include "entry.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    vantu::asiox::keepFreedMemory();
    // Drops the program name; with argc 0 both iterators are argv and the list is empty.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return vantu::client::Main(args);
}
