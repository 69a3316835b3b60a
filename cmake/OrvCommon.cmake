# Shared build settings for every target of the project.

if(ORV_SANITIZE)
  # Sanitizer builds: Debug is -Og with line tables. At -O0 the image loops run 10 to 30 times
  # slower; -Og runs them about as fast as -O1 and compiles the heavily templated kernels in half
  # the time. The sanitizers instrument every access at any level; the line tables (-g1, also in
  # RelWithDebInfo) name the sources in their reports. Assertions stay on in Debug.
  set(CMAKE_C_FLAGS_DEBUG "-Og -g1")
  set(CMAKE_CXX_FLAGS_DEBUG "-Og -g1")
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
  # Tests with full-size pictures run them smaller where this is defined (tests/common/
  # test_sizes.h).
  add_compile_definitions(ORV_SANITIZED_BUILD)
endif()

if(ORV_SANITIZE STREQUAL "thread")
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=thread;-fno-omit-frame-pointer>")
  add_link_options(-fsanitize=thread)
elseif(ORV_SANITIZE)
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=address,undefined;-fno-omit-frame-pointer;-fno-sanitize-recover=undefined>")
  add_link_options(-fsanitize=address,undefined)
endif()

# Source file names in the program's text (__FILE__, which every log line ends with) are the
# project's own relative names, such as stitcher/stitch_test.cpp, whatever folder the checkout was
# built in: unity builds include each file by its absolute path, and a binary must not carry the
# build machine's folders into its log. Debuggers and sanitizer reports still get full paths.
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=>")

# Warnings stay on and stay clean; emulated CUDA code must round like the device (no FMA
# contraction). CUDA sources (.cu): with ORV_GPU_BACKEND=CPU they compile as C++ (g++ needs
# -xc++ for the extension) against the stand-in in platform/cuda; with BOARD nvcc compiles them,
# without fused multiply-adds either, so that the board computes what the stand-in computes.
function(orv_target_defaults target)
  target_compile_options(${target} PRIVATE
    "$<$<COMPILE_LANGUAGE:C,CXX>:-Wall;-Wextra;-ffp-contract=off>"
    "$<$<COMPILE_LANGUAGE:CUDA>:--fmad=false;-Xcompiler=-Wall,-Wextra,-ffp-contract=off>")
  get_target_property(_srcs ${target} SOURCES)
  foreach(_src IN LISTS _srcs)
    if(_src MATCHES "\\.cu$")
      # Unity builds (CMAKE_UNITY_BUILD) leave CUDA sources units of their own, as nvcc compiles
      # them for the board: their file-local kernels, constants and helpers never meet another
      # file's. They are also the heaviest units, and compile alongside the batches.
      set_source_files_properties(${_src} TARGET_DIRECTORY ${target} PROPERTIES
        SKIP_UNITY_BUILD_INCLUSION ON)
      if(ORV_GPU_BACKEND STREQUAL "CPU")
        set_source_files_properties(${_src} TARGET_DIRECTORY ${target} PROPERTIES
          LANGUAGE CXX COMPILE_OPTIONS "-xc++")
      endif()
    endif()
  endforeach()
endfunction()

# orv_add_test(<name> SOURCES <files...> [LIBS <libs...>])
# One GoogleTest executable per area, registered with CTest test by test.
function(orv_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  orv_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE ORV_TEST_DATA_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  # Test names come from the test's own name and parameter names only, never from a printed
  # parameter value (which may hold pointers), so they are the same on every build.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES LABELS ${name})
endfunction()

# orv_add_bench(<name> SOURCES <files...> [LIBS <libs...>])
function(orv_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  orv_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
endfunction()
