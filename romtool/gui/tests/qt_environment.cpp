// Registers the QApplication of a test program.
#include "gui_test_support.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kQt =
    ::testing::AddGlobalTestEnvironment(new guitest::QtEnvironment);

}  // namespace
