# Shared build rules: warnings, sanitizers and the add_* helpers every folder uses.

function(zavo_setup_toolchain)
  add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                      -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
                      -Wformat=2 -Wimplicit-fallthrough)
  if(ZAVO_WERROR)
    add_compile_options(-Werror)
  endif()
  # asio decides between aligned_alloc and operator new by a libstdc++ macro
  # that exists only once a standard header came first, so translation units
  # that include asio first would pair one with the other's release (an ODR
  # break AddressSanitizer reports as new/free mismatch): one way for all.
  add_compile_definitions(ASIO_DISABLE_STD_ALIGNED_ALLOC)
  if(ZAVO_SANITIZE OR ZAVO_FUZZ)
    # UBSan's vptr check looks at memory through a pipe, which a test that
    # fills the descriptor table on purpose cannot give it.
    add_compile_definitions(ZAVO_SANITIZE_UNDEFINED)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # asio 1.22 does not detect coroutines under clang 14 with libstdc++.
    add_compile_definitions(ASIO_HAS_CO_AWAIT ASIO_HAS_STD_COROUTINE)
  endif()
  if(ZAVO_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      message(FATAL_ERROR "ZAVO_FUZZ needs clang (use the 'fuzz' preset)")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  elseif(ZAVO_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # asio's fenced blocks use atomic_thread_fence, which GCC flags under TSan.
      add_compile_options(-Wno-tsan)
    endif()
    add_link_options(-fsanitize=thread)
  elseif(ZAVO_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  endif()
  # After -fsanitize=undefined, which it must follow to take effect.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (ZAVO_FUZZ OR ZAVO_SANITIZE))
    # clang 14's function-type check miscompiles asio coroutine frames
    # ("Cannot represent a difference across sections"); the other checks stay.
    add_compile_options(-fno-sanitize=function)
  endif()
endfunction()

# zavo_add_library(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# Headers live in <folder>/include; the folder itself is a private include dir.
function(zavo_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# zavo_add_test(<name> SOURCES ... DEPS ...): a GoogleTest binary registered with CTest.
function(zavo_add_test name)
  if(NOT ZAVO_BUILD_TESTS OR ZAVO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(TARGET zavo_test_support)
    target_link_libraries(${name} PRIVATE zavo_test_support)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "ZAVO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# zavo_add_fuzzer(<name> SOURCES ... DEPS ...)
# With ZAVO_FUZZ the target is a libFuzzer binary. Otherwise it links a small
# driver that replays the seed corpus (fuzz/corpus/<name>), registered as a test,
# so every target keeps compiling and its seeds keep passing in normal builds.
function(zavo_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  if(ZAVO_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY ZAVO_FUZZERS ${name})
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    if(ZAVO_BUILD_TESTS)
      add_test(NAME fuzz_replay.${name} COMMAND ${name} ${corpus})
    endif()
  endif()
endfunction()

# zavo_add_benchmark(<name> SOURCES ... DEPS ...): a Google Benchmark binary (not run by CTest).
function(zavo_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench/include)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# zavo_bundle_description(IDENTIFIER <id> INSTALL_DIR <dir> [PROGRAMS <target>...])
# Writes the deliverable's bundle description twice: for the build tree
# (<build>/bundles/<id>.json, naming the built programs) and for installation
# (<datadir>/zavo/bundles/<id>.json, naming the installed programs in
# INSTALL_DIR). Program targets that do not exist (yet) are left out.
function(zavo_bundle_description)
  cmake_parse_arguments(ARG "" "IDENTIFIER;INSTALL_DIR" "PROGRAMS" ${ARGN})
  set(team "${ZAVO_TEAM_IDENTIFIER}")
  set(build_programs "")
  set(installed_programs "")
  foreach(program IN LISTS ARG_PROGRAMS)
    if(TARGET ${program})
      list(APPEND build_programs "\"$<TARGET_FILE:${program}>\"")
      list(APPEND installed_programs "\"${ARG_INSTALL_DIR}/$<TARGET_FILE_NAME:${program}>\"")
    endif()
  endforeach()
  string(JOIN ", " build_programs ${build_programs})
  string(JOIN ", " installed_programs ${installed_programs})
  set(common
    "  \"CFBundleIdentifier\": \"${ARG_IDENTIFIER}\",\n"
    "  \"CFBundleVersion\": \"${PROJECT_VERSION}\",\n"
    "  \"CFBundleShortVersionString\": \"${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}\",\n"
    "  \"ZavoDisplayVersion\": \"${ZAVO_DISPLAY_VERSION}\",\n"
    "  \"ZavoTeamIdentifier\": \"${team}\",\n"
    "  \"ZavoMachService\": \"${team}.com.zavovpn.ZavoMac.vault\",\n"
    "  \"ZavoKeychainAccessGroup\": \"${team}.com.zavovpn.ZavoMac\",\n")
  string(JOIN "" common ${common})
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/bundles/${ARG_IDENTIFIER}.json
       CONTENT "{\n${common}  \"ZavoExecutables\": [${build_programs}]\n}\n")
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/bundles-install/${ARG_IDENTIFIER}.json
       CONTENT "{\n${common}  \"ZavoExecutables\": [${installed_programs}]\n}\n")
  install(FILES ${PROJECT_BINARY_DIR}/bundles-install/${ARG_IDENTIFIER}.json
          DESTINATION ${CMAKE_INSTALL_DATADIR}/zavo/bundles)
endfunction()

# zavo_install_man(<target-name> <page-file> <section>): installs a manual
# page compressed, as Debian keeps them (gzip -9n: no name, no time stamp,
# so builds are reproducible).
function(zavo_install_man name page section)
  get_filename_component(file ${page} NAME)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/man/${file}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND sh -c "gzip -9nc '${CMAKE_CURRENT_SOURCE_DIR}/${page}' > '${out}'"
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${page} VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${out})
  include(GNUInstallDirs)
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
