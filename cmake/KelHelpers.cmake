# kel_test(<name> SOURCES ... LIBS ...): one GoogleTest executable, its cases registered with CTest.
function(kel_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    KEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KEL_CORPORA_DIR="${KEL_CORPORA_DIR}")
  set(props ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KELBROOK_REGISTRY_DIR=${CMAKE_BINARY_DIR}/test-registry/${name}")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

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
