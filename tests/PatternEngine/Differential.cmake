# The differential test against PCRE2 is an executable of its own: it links PCRE2 and runs our
# engine in forked worker processes, neither of which the other engine tests need.
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
add_executable(DifferentialTests ${CMAKE_CURRENT_LIST_DIR}/DifferentialTest.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/TestMain.cpp)
target_link_libraries(DifferentialTests PRIVATE PatternEngine PkgConfig::PCRE2 GTest::gtest)
# Both matchers against PCRE2: the backtracker alone, and the linear path wherever it can answer;
# then the engine's own choice asked for the whole match alone, which the match-end DFA answers,
# and asked for every group, which the DFA's span and a one-pass table or the bit-state answer
# (and the bit-state wherever it can).
gtest_discover_tests(DifferentialTests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 900
                     EXTRA_ARGS --match-path=backtracker)
gtest_discover_tests(DifferentialTests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 900
                     TEST_PREFIX linear. EXTRA_ARGS --match-path=linear)
gtest_discover_tests(DifferentialTests DISCOVERY_TIMEOUT 120
                     PROPERTIES TIMEOUT 900 ENVIRONMENT VELLORAN_DIFF_WHOLE_MATCH=1
                     TEST_PREFIX whole-match.)
gtest_discover_tests(DifferentialTests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 900
                     TEST_PREFIX groups-on-span.)
gtest_discover_tests(DifferentialTests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 900
                     TEST_PREFIX bitstate. EXTRA_ARGS --match-path=bitstate)
