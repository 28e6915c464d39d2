// The end-to-end tests' installation and recordings, for the benchmark.
#include "../tests/processing/processing_fixture.cpp"
