// The source tree the tests and benchmarks were built from: test peers, the
// reference server and the project venv are found there.
#pragma once

namespace vorn::test {
const char* source_dir();
}
