// What every test uses besides the update site: temporary folders, the environment, the current
// folder, files and their modes, loopback sockets, text encodings and names for table rows.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

namespace testsupport {

// A row's description as a name GoogleTest accepts for a parameterised case: each word begins
// with a capital, and everything but ASCII letters and digits goes ("success, box unchecked"
// gives "SuccessBoxUnchecked").
std::string TestName(std::string_view description);

// How GoogleTest shows a row that has a `name`, in the list of tests and in failures: by that name.
// A test file brings it into the namespace of its rows with `using testsupport::PrintTo;`.
template <typename Row>
    requires requires(const Row& row) { std::string_view(row.name); }
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// The name generator of INSTANTIATE_TEST_SUITE_P for rows that have a `name`.
struct RowName {
    template <typename Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
        return TestName(info.param.name);
    }
};

// Polls `condition` every few milliseconds until it holds or `deadline` has passed; whether it held.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace testsupport
