// The settings panel's numbers as Tcl reads them, without a window: a bare interpreter holds
// the variables.

#include "app/number_settings.h"

#include "base/error.h"

#include <gtest/gtest.h>
#include <tcl.h>

#include <cmath>
#include <optional>
#include <string>
#include <variant>

namespace nijiori {
namespace {

// Each test gets a new interpreter, writes a text into one global variable and has the settings
// functions read it back as a number. A reading ends either in a number or in a thrown Error, and
// reads_as folds both into one Outcome so that a table can list good and bad texts side by side.
// After each reading in the tables the interpreter's result must be empty, whether the reading
// succeeded or threw, so nothing of it leaks into later Tcl code.
class NumberSettings : public testing::Test {
protected:
    void SetUp() override { interp = Tcl_CreateInterp(); }
    void TearDown() override { Tcl_DeleteInterp(interp); }

    void set(char const* text)
    {
        // The value is a plain string object, so turning it into a number is left to the reading
        // under test; -1 takes the text up to its terminating null.
        Tcl_SetVar2Ex(interp, VARIABLE, nullptr, Tcl_NewStringObj(text, -1), TCL_GLOBAL_ONLY);
    }

    static constexpr char const* VARIABLE = "::setting";
    Tcl_Interp* interp = nullptr;
};

// What a reading gives: a number, or an Error with this message.
template <typename Number>
using Outcome = std::variant<Number, std::string>;

// Runs the reading and compares what it gave with what was expected. Number has to be named at the
// call, as it cannot be deduced from a lambda. Only Error is turned into an outcome; another
// exception passes through and fails the test.
template <typename Number>
testing::AssertionResult reads_as(std::function<Number()> const& read, Outcome<Number> const& expected)
{
    Outcome<Number> got;
    try {
        got = read();
    } catch (Error const& error) {
        got = std::string(error.what());
    }
    // Variants are equal only if they hold the same alternative and equal values, so a number
    // never matches a message; doubles are compared exactly.
    if (got == expected)
        return testing::AssertionSuccess();
    auto const show = [](Outcome<Number> const& outcome) {
        return std::holds_alternative<Number>(outcome) ? std::to_string(std::get<Number>(outcome))
                                                       : "Error \"" + std::get<std::string>(outcome) + "\"";
    };
    return testing::AssertionFailure() << "got " << show(got) << ", expected " << show(expected);
}

TEST_F(NumberSettings, SizesReadAsTclReadsIntegersAndTruncateOtherNumbers)
{
    struct Case {
        char const* text;
        Outcome<int64_t> expected;
    };
    // The limit is INT64_MAX, about 9.22e18: "9e18" lies below it and is read, "9.3e18" lies above
    // it and is refused, as is its negative.
    Case const cases[] = {
        { "1920", int64_t(1920) },
        { "010", int64_t(8) }, // octal, as Tcl reads it
        { "0x780", int64_t(1920) },
        { "0b101", int64_t(5) },
        { " 64 ", int64_t(64) }, // Tcl allows space around a number
        { "-5", int64_t(-5) }, // the canvas refuses it, with its own report
        { "1e3", int64_t(1000) }, // no integer, a floating-point number: truncated
        { "1920.9", int64_t(1920) },
        { "-0.9", int64_t(0) }, // toward zero
        { "9e18", int64_t(9'000'000'000'000'000'000) },
        { "9223372036854775807", INT64_MAX },
        { "99999999999999999999", std::string("size \"99999999999999999999\" is too large") },
        { "9.3e18", std::string("size \"9.3e18\" is too large") },
        { "-9.3e18", std::string("size \"-9.3e18\" is too large") },
        { "Inf", std::string("size \"Inf\" is too large") },
        { "1e400", std::string("size \"1e400\" is too large") },
        { "08", std::string("expected floating-point number but got \"08\" (looks like invalid octal number)") },
        { "abc", std::string("expected floating-point number but got \"abc\"") },
        { "", std::string("expected floating-point number but got \"\"") },
        { "NaN", std::string("floating point value is Not a Number") },
    };
    for (auto const& c : cases) {
        set(c.text);
        EXPECT_TRUE(reads_as<int64_t>([&] { return read_integer_setting(interp, VARIABLE); }, c.expected))
            << "\"" << c.text << "\"";
        EXPECT_STREQ(Tcl_GetStringResult(interp), "") << "\"" << c.text << "\": the interpreter's result is left clean";
    }
}

TEST_F(NumberSettings, RatiosReadAsTclReadsFloatingPointNumbers)
{
    struct Case {
        char const* text;
        Outcome<double> expected;
    };
    // Infinity is a valid reading here, although a size refuses it, and a negative ratio is passed
    // on as it is.
    Case const cases[] = {
        { "0.1", 0.1 },
        { ".5", 0.5 },
        { "1", 1.0 },
        { "0x10", 16.0 },
        { "1e-2", 0.01 },
        { "-0.5", -0.5 }, // the generation refuses it
        { "Inf", HUGE_VAL },
        { "half", std::string("expected floating-point number but got \"half\"") },
        { "", std::string("expected floating-point number but got \"\"") },
    };
    for (auto const& c : cases) {
        set(c.text);
        EXPECT_TRUE(reads_as<double>([&] { return read_real_setting(interp, VARIABLE); }, c.expected))
            << "\"" << c.text << "\"";
        EXPECT_STREQ(Tcl_GetStringResult(interp), "") << "\"" << c.text << "\": the interpreter's result is left clean";
    }
}

TEST_F(NumberSettings, AnUnsetVariableIsReportedInTclsWords)
{
    // No value is set in this test, so the variable does not exist in the new interpreter; both
    // readings must give the same message.
    std::string const expected = "can't read \"::setting\": no such variable";
    EXPECT_TRUE(reads_as<int64_t>([&] { return read_integer_setting(interp, VARIABLE); }, expected));
    EXPECT_TRUE(reads_as<double>([&] { return read_real_setting(interp, VARIABLE); }, expected));
    EXPECT_STREQ(Tcl_GetStringResult(interp), "");
}

}
}
