# Compiler settings for the whole tree: optimisation per build type,
# sanitizers for the test build, and the warnings that apply to our code.

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Debug)
endif()

# The test build is Debug at -O1 (its test sources at -O0, see
# orvanta_test_code below): fast enough to run every test under the
# sanitizers. Its debug information is line tables and functions only (-g1):
# sanitizer and crash stacks still name functions, files and lines, while the
# objects and test programs are a fraction of their size with full
# information, and so is the time spent writing and linking them.
set(CMAKE_CXX_FLAGS_DEBUG "-O1 -g1")
set(CMAKE_C_FLAGS_DEBUG "-O1 -g1")

# The checkers: the address and undefined-behaviour sanitizers, and with
# ORVANTA_FUZZ the fuzzers' coverage instrumentation as well. The test tree
# has both (clang 16, as `make test` configures it), so the fuzz targets are
# linked from the objects the tests use and the tree is compiled once.
if(ORVANTA_SANITIZE OR ORVANTA_FUZZ)
  set(orvanta_checks address,undefined)
  if(ORVANTA_FUZZ)
    string(APPEND orvanta_checks ",fuzzer-no-link")
  endif()
  # Undefined behaviour is a failure like any other, in a test or a fuzzer.
  add_compile_options(-fsanitize=${orvanta_checks} -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # The test programs are large; lld links them in a fraction of the time
  # and memory of the default linker. They are not position-independent:
  # the sanitizers' millions of static check records would otherwise be
  # relocated at every start, half the start-up time of a program the tests
  # run thousands of times.
  add_link_options(-fuse-ld=lld -no-pie)
endif()

# orvanta_test_code(<target>): the sources of a test program or benchmark
# are compiled at -O0 in the test build. They are a third of the tree and
# their own code is not what runs hot (the libraries they call keep -O1);
# at -O0 they compile in about half the time.
function(orvanta_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O0>)
endfunction()

# Asio and Beast are compiled once, in platform_asio, not in every user.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
                        BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_CONCEPTS)

# Warnings are errors in our own code; applied per target by the helpers of
# cmake/library.cmake so that third-party code is untouched.
function(orvanta_warnings target)
  # GCC 12 reports -Wrestrict falsely for std::string concatenation at -O2/-O3.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
endfunction()

# orvanta_program(<target>): link settings of the programs. They link the C++
# runtime statically, which saves loading and binding libstdc++ at every
# start, and only the shared libraries they use. Not in the sanitizer builds,
# whose runtimes load the shared libstdc++ themselves. A program that would
# load a shared C++ runtime beside its own fails to build.
function(orvanta_program target)
  target_link_options(${target} PRIVATE -Wl,--as-needed)
  if(NOT ORVANTA_SANITIZE AND NOT ORVANTA_FUZZ)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
    add_custom_command(TARGET ${target} POST_BUILD VERBATIM
      COMMAND sh -c "if ${CMAKE_READELF} -d \"$0\" | grep -q 'NEEDED.*libstdc++'; then echo \"$0 needs a shared libstdc++ beside its own\" >&2; exit 1; fi"
              $<TARGET_FILE:${target}>)
  endif()
endfunction()
