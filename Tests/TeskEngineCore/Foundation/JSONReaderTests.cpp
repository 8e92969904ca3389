/*
 * Checks the typed readers over parsed JSON: which values they accept, and which error kind and
 * exact description they give for the rest. The failure cases are a table of closures over one
 * parsed object, each run through a helper that turns the thrown error into a value to compare.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "TeskEngineCore/Foundation/JSONReader.hpp"

namespace tesk {
namespace {

using nlohmann::json;
using Kind = JSONDecodingError::Kind;
namespace R = JSONReader;

// Runs the callable and returns the decoding error it throws. An exception of another type is not
// caught here and ends the test.
template <typename F>
JSONDecodingError errorOf(F&& read) {
    try {
        read();
    } catch (const JSONDecodingError& e) {
        return e;
    }
    ADD_FAILURE() << "no decoding error";
    // Reached when nothing was thrown: the failure is already recorded, and this placeholder lets
    // the caller go on to its remaining cases.
    return JSONDecodingError(Kind::dataCorrupted, "none");
}

TEST(JSONReader, ReadsTypedFields) {
    // The value of u is 2^64 - 1, the largest unsigned 64-bit number, and f is a float without a
    // fraction, which both integer readers accept as 2.
    auto o = R::parseObject(R"({"s":"x","b":true,"i":-3,"u":18446744073709551615,"f":2.0,"n":null,"m":{"k":"v"}})");
    EXPECT_EQ(R::requireString(o, "s"), "x");
    EXPECT_TRUE(R::requireBool(o, "b"));
    EXPECT_EQ(R::requireInt64(o, "i"), -3);
    EXPECT_EQ(R::requireUInt64(o, "u"), UINT64_MAX);
    EXPECT_EQ(R::requireInt64(o, "f"), 2);
    EXPECT_EQ(R::requireUInt64(o, "f"), 2u);
    // An explicit null and an absent key read the same through the optional reader.
    EXPECT_EQ(R::optionalString(o, "n"), std::nullopt);
    EXPECT_EQ(R::optionalString(o, "absent"), std::nullopt);
    EXPECT_EQ(R::stringMapValue(R::require(o, "m"), "m").at("k"), "v");
}

TEST(JSONReader, RejectsWhatDoesNotFit) {
    // The value of big is 2^63, one more than a signed 64-bit integer can hold; half has a
    // fraction, so no integer equals it.
    auto o = R::parseObject(R"({"s":1,"i":-1,"big":9223372036854775808,"half":1.5,"f":2.0,"m":{"k":1},"a":[]})");
    // Descriptions name the innermost key concerned: the bad entry inside "m" is reported as "k",
    // and a lookup of "x" in the array "a" as "x".
    struct Case {
        std::function<void()> read;
        Kind kind;
        std::string description;
    } cases[] = {
        {[&] { R::requireString(o, "missing"); }, Kind::keyNotFound, "keyNotFound(\"missing\"): no value associated with key"},
        {[&] { R::requireString(o, "s"); }, Kind::typeMismatch, "typeMismatch(\"s\"): expected a string"},
        {[&] { R::requireBool(o, "s"); }, Kind::typeMismatch, "typeMismatch(\"s\"): expected a boolean"},
        {[&] { R::requireUInt64(o, "i"); }, Kind::valueNotRepresentable,
         "valueNotRepresentable(\"i\"): number does not fit an unsigned 64-bit integer"},
        {[&] { R::requireInt64(o, "big"); }, Kind::valueNotRepresentable,
         "valueNotRepresentable(\"big\"): number does not fit a signed 64-bit integer"},
        {[&] { R::requireInt64(o, "half"); }, Kind::valueNotRepresentable,
         "valueNotRepresentable(\"half\"): number does not fit a signed 64-bit integer"},
        {[&] { R::requireInt64(o, "f", R::Floats::rejected); }, Kind::typeMismatch, "typeMismatch(\"f\"): expected an integer"},
        {[&] { R::stringMapValue(R::require(o, "m"), "m"); }, Kind::typeMismatch, "typeMismatch(\"k\"): expected a string"},
        {[&] { R::objectValue(R::require(o, "a"), "a"); }, Kind::typeMismatch, "typeMismatch(\"a\"): expected an object"},
        {[&] { R::require(R::require(o, "a"), "x"); }, Kind::typeMismatch, "typeMismatch(\"x\"): expected an object"},
        {[] { R::parseObject("{"); }, Kind::dataCorrupted, "dataCorrupted: the data is not valid JSON"},
        {[] { R::parseObject("[]"); }, Kind::typeMismatch, "typeMismatch: expected a JSON object"},
    };
    for (const auto& c : cases) {
        auto e = errorOf(c.read);
        EXPECT_EQ(e.kind(), c.kind) << c.description;
        EXPECT_EQ(e.description(), c.description);
    }
}

}  // namespace
}  // namespace tesk
