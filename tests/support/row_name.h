// The name a parameterised test takes from its row: every table of cases here names its rows with `name`.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace test_support {

struct RowName {
    template <class Row>
    std::string operator()(const testing::TestParamInfo<Row>& info) const {
        return std::string(info.param.name);
    }
};

}  // namespace test_support
