# Every test runs in a home of its own below the build folder, made anew when a run of the suite begins (the
# fixture test_homes): HOME and the XDG folders point there, so the user's settings store, the toolkit's
# QtProject.conf, caches and traces are never touched. kel_test and kel_script_test are the only ways tests
# are registered; scripts/test.sh runs the suite in a fresh home and fails when a test wrote into it.
set(KEL_TEST_HOMES ${CMAKE_BINARY_DIR}/test-homes)

# kel_test_environment(<out-var> <name>): the environment of the tests named <name>, in the home of that name.
function(kel_test_environment out name)
  set(home ${KEL_TEST_HOMES}/${name})
  set_property(GLOBAL APPEND PROPERTY KEL_TEST_HOME_NAMES ${name})
  set(${out} HOME=${home} XDG_CONFIG_HOME=${home}/.config XDG_DATA_HOME=${home}/.local/share
             XDG_STATE_HOME=${home}/.local/state XDG_CACHE_HOME=${home}/.cache XDG_RUNTIME_DIR=${home}/.runtime
      PARENT_SCOPE)
endfunction()

# kel_test(<name> SOURCES ... LIBS ...): one GoogleTest executable, its cases registered with CTest, offscreen.
function(kel_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    KEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KEL_CORPORA_DIR="${KEL_CORPORA_DIR}")
  set(props FIXTURES_REQUIRED kel_test_homes)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_cases PROPERTIES ${props})
  # The discovery gives each property one value: a list such as the environment is set after it, by a file
  # CTest reads once the cases are known.
  kel_test_environment(env ${name})
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
  file(CONFIGURE OUTPUT ${include} @ONLY
    CONTENT "set_tests_properties(\${@name@_cases} PROPERTIES ENVIRONMENT [==[QT_QPA_PLATFORM=offscreen;@env@]==])\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()

# kel_script_test(NAME <name> COMMAND <command>...): a test that is one command (a script, a program), in its
# own home like every test. The display is the command's own business: no toolkit platform is set.
function(kel_script_test)
  cmake_parse_arguments(T "" "NAME" "COMMAND" ${ARGN})
  add_test(NAME ${T_NAME} COMMAND ${T_COMMAND})
  kel_test_environment(env ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${env}" FIXTURES_REQUIRED kel_test_homes)
endfunction()

# The fixture that makes every home anew; added once every test is registered (at the end of the top folder).
function(kel_add_test_homes)
  get_property(names GLOBAL PROPERTY KEL_TEST_HOME_NAMES)
  if(NOT names)
    return()
  endif()
  string(REPLACE ";" "," names "${names}")
  add_test(NAME test_homes
    COMMAND ${CMAKE_COMMAND} -DROOT=${KEL_TEST_HOMES} -DNAMES=${names} -P ${PROJECT_SOURCE_DIR}/cmake/ResetTestHomes.cmake)
  set_tests_properties(test_homes PROPERTIES FIXTURES_SETUP kel_test_homes)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kel_add_test_homes)

# The readers' fuzz targets (fuzz/fuzz_<name>.cpp with a seed corpus in fuzz/corpus/<name>). Every build
# replays the corpora as tests; -DKEL_FUZZ=ON also builds the libFuzzer executables.
set(KEL_FUZZ_TARGETS
  bmp_reader rle_decoders
  tiff_reader fax_decoders
  png_reader inflate
  jpeg_reader
  targa_reader pcx_reader pxm_reader sgi_reader icon_reader)

# kel_hot_kernels(<source>...): the loops whose speed the benchmarks hold to a goal (codecs, colour kernel,
# transfers) are built at -O3 in every optimised build, the default RelWithDebInfo and a distribution's -O2
# included, not only in Release: at -O2 g++ neither unrolls their fixed loops over vector arrays nor inlines
# their bit readers, so the blocks live in memory instead of registers (the JPEG transforms ran 1.5 times
# slower). Debug builds keep their level, for the debugger and the sanitizers. Call it in the folder whose
# target compiles the sources: source properties belong to a folder.
function(kel_hot_kernels)
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS $<$<NOT:$<CONFIG:Debug>>:-O3>)
endfunction()
