# The version-control revision is read on every build, not at configure time, so that an
# incremental build after a commit never stamps the old one. The generated header changes,
# and diag's build.cpp recompiles, only when the revision does.
set(VANTU_REVISION_HEADER "${CMAKE_BINARY_DIR}/generated/vantu_revision.h")
add_custom_target(vantu_revision
    COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${CMAKE_SOURCE_DIR}" "-DOUT=${VANTU_REVISION_HEADER}"
            -P "${CMAKE_SOURCE_DIR}/cmake/WriteRevision.cmake"
    BYPRODUCTS "${VANTU_REVISION_HEADER}"
    COMMENT "Reading the source revision"
    VERBATIM)
