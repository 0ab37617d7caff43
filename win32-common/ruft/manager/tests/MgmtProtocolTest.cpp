#include "ruft/manager/MgmtProtocol.h"
#include <gtest/gtest.h>
TEST(Dummy, Builds) {}
