// The operator view's own helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Status.h"

namespace {

TEST(NaturalLess, DeviceNamesInTheOrderAPersonReadsThem)
{
    std::vector<std::string> names = {"bcache10", "bcache2", "bcache0p1", "bcache1",    "bcache0",
                                      "bcache02", "bcache",  "bcachex",   "bcache9p10", "bcache9p2"};
    // Runs of digits compare by value, so "bcache9p10" comes before "bcache10". For equal values
    // the one with the leading zero goes first, "bcache02" before "bcache2", and digits sort
    // before letters.
    std::sort(names.begin(), names.end(), NaturalLess);
    EXPECT_EQ(names, (std::vector<std::string>{"bcache", "bcache0", "bcache0p1", "bcache1", "bcache02", "bcache2",
                                               "bcache9p2", "bcache9p10", "bcache10", "bcachex"}));
    // std::sort needs a strict order, in which no name is less than itself.
    EXPECT_FALSE(NaturalLess("bcache1", "bcache1"));
}

}  // namespace
