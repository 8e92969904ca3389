// The error table of the dispatch layer and the operations' tables built on it.

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

#include "TeskEngineCore/Foundation/CancellationToken.hpp"
#include "TeskEngineCore/Foundation/TeskEngineError.hpp"
#include "TeskEngineAPI/GRPCStatus.hpp"

namespace tesk {
namespace {

// These tests check how thrown errors become gRPC statuses, both through tables built on the spot
// and through the shared dispatch table. A small error type with a number lets rules match by type
// alone or by type and condition, and the helpers turn an error into a status and compare its code
// and text. The first two tests mostly ask a table for a status directly. The last runs a body
// through a table and checks what leaves it and what the observer is told.
class CaseError : public TeskEngineError {
public:
    CaseError(int number) : number(number) {}
    std::string errorMessage() const override { return "case " + std::to_string(number); }
    int number;
};

// The number 9 makes the base text "case 9", so a result of "derived" can only come from the
// override.
class DerivedCaseError : public CaseError {
public:
    DerivedCaseError() : CaseError(9) {}
    std::string errorMessage() const override { return "derived"; }
};

// Error is deduced from the argument, so the exception pointer holds that exact type. A parameter
// of type CaseError would slice a DerivedCaseError and lose its override.
template <typename Error>
grpc::Status statusOf(const ErrorStatusMap& map, Error error) {
    return map.statusFor(std::make_exception_ptr(error));
}

void expectStatus(const grpc::Status& status, grpc::StatusCode code, const std::string& text) {
    EXPECT_EQ(status.error_code(), code) << status.error_message();
    EXPECT_EQ(status.error_message(), text);
}

TEST(ErrorStatusMap, FirstMatchingRuleWinsAndTheRestFallsThrough) {
    ErrorStatusMap map;
    // Rules are tried in the order they were added. Number 3 fails the first two conditions and
    // reaches the last rule, whose lambda returns the text, "made 3", instead of a bool. That rule
    // has no condition, so placed first it would take 1 and 2 as well.
    map.on<CaseError>(grpc::StatusCode::NOT_FOUND, [](const CaseError& e) { return e.number == 1; })
        .on<CaseError>(grpc::StatusCode::ALREADY_EXISTS, std::string("fixed"), [](const CaseError& e) { return e.number == 2; })
        .on<CaseError>(grpc::StatusCode::INVALID_ARGUMENT, [](const CaseError& e) { return "made " + std::to_string(e.number); });
    expectStatus(statusOf(map, CaseError(1)), grpc::StatusCode::NOT_FOUND, "case 1");
    expectStatus(statusOf(map, CaseError(2)), grpc::StatusCode::ALREADY_EXISTS, "fixed");
    expectStatus(statusOf(map, CaseError(3)), grpc::StatusCode::INVALID_ARGUMENT, "made 3");
    // The error's own text is that of its dynamic type.
    ErrorStatusMap described;
    described.on<CaseError>(grpc::StatusCode::NOT_FOUND);
    expectStatus(statusOf(described, DerivedCaseError()), grpc::StatusCode::NOT_FOUND, "derived");
    // Unmatched errors never show their text.
    expectStatus(statusOf(map, std::runtime_error("secret")), grpc::StatusCode::INTERNAL, unknownErrorMessage);
    // This changes the same map, so the check for the unknown message has to come before it. From
    // here on an unmatched error shows its own text after the prefix.
    map.otherwise(grpc::StatusCode::INTERNAL, "failed: ");
    expectStatus(statusOf(map, std::runtime_error("disk full")), grpc::StatusCode::INTERNAL, "failed: disk full");
    EXPECT_THROW(map.raise(std::make_exception_ptr(CaseError(1))), GRPCStatus);
}

TEST(ErrorStatusMap, DispatchTablePassesStatusesAndMapsCancellations) {
    const auto& dispatch = ErrorStatusMap::dispatch();
    expectStatus(statusOf(dispatch, GRPCStatus(grpc::StatusCode::NOT_FOUND, "gone")), grpc::StatusCode::NOT_FOUND, "gone");
    // A bare grpc::Status can be thrown too and keeps its code and text, just like the GRPCStatus
    // above.
    expectStatus(statusOf(dispatch, grpc::Status(grpc::StatusCode::ABORTED, "x")), grpc::StatusCode::ABORTED, "x");
    expectStatus(statusOf(dispatch, TaskCancellationError()), grpc::StatusCode::UNAVAILABLE, "");
    expectStatus(statusOf(dispatch, CancellationError()), grpc::StatusCode::UNAVAILABLE, "");
    // The dispatch table has no rule for CaseError, so "case 1" is replaced by the unknown
    // message.
    expectStatus(statusOf(dispatch, CaseError(1)), grpc::StatusCode::INTERNAL, unknownErrorMessage);
    expectStatus(statusForError(std::make_exception_ptr(CancellationError())), grpc::StatusCode::UNAVAILABLE, "");
}

TEST(ErrorStatusMap, RunLeavesWithTheMappedStatusOrTheUnmatchedErrorItself) {
    // The condition below captures this flag by reference, so each row can switch it after the map
    // is built. It must outlive every run of the map.
    bool cancelled = false;
    ErrorStatusMap map;
    map.when([&] { return cancelled; }, grpc::StatusCode::CANCELLED, "stopped")
        .on<CaseError>(grpc::StatusCode::NOT_FOUND, [](const CaseError& e) { return e.number == 1; })
        .otherwise(grpc::StatusCode::INTERNAL, [](const std::string& d) { return "failed with '" + d + "'"; });
    ErrorStatusMap partial;
    partial.on<CaseError>(grpc::StatusCode::NOT_FOUND);

    EXPECT_EQ(map.run([] { return 7; }), 7);
    // Each row refers to its map without owning it, so both maps must outlive the rows.
    struct Row {
        const ErrorStatusMap& map;
        std::exception_ptr error;
        bool cancelled;
        grpc::StatusCode code;
        std::string text;
    };
    // Number 2 fails the condition on 1 and falls to the fallback, which wraps its text as "failed
    // with 'case 2'". The partial map's rule has no condition, so it also takes number 3.
    const std::vector<Row> rows = {
        {map, std::make_exception_ptr(CaseError(1)), false, grpc::StatusCode::NOT_FOUND, "case 1"},
        {map, std::make_exception_ptr(CaseError(2)), false, grpc::StatusCode::INTERNAL, "failed with 'case 2'"},
        {map, std::make_exception_ptr(std::runtime_error("disk full")), false, grpc::StatusCode::INTERNAL,
         "failed with 'disk full'"},
        // The state of the call decides before the type of the error.
        {map, std::make_exception_ptr(CaseError(1)), true, grpc::StatusCode::CANCELLED, "stopped"},
        {partial, std::make_exception_ptr(CaseError(3)), false, grpc::StatusCode::NOT_FOUND, "case 3"},
    };
    for (const auto& row : rows) {
        cancelled = row.cancelled;
        // Declared inside the loop so that a status seen for an earlier row cannot satisfy the
        // check for this one.
        std::optional<grpc::Status> observed;
        try {
            row.map.run([&] { std::rethrow_exception(row.error); },
                        [&](const grpc::Status& status, const std::exception_ptr& error) {
                            // Exception pointers are equal only if they refer to the same
                            // exception object, so an equal copy would not pass.
                            EXPECT_EQ(error, row.error);
                            observed = status;
                        });
            ADD_FAILURE() << "no failure left the body";
        } catch (const GRPCStatus& status) {
            expectStatus(status.status(), row.code, row.text);
            // The assertion leaves the test at once when the observer was not called, which keeps
            // the dereference below from reading an empty optional.
            ASSERT_TRUE(observed);
            expectStatus(*observed, row.code, row.text);
        }
    }

    // Unmatched, the error itself goes on, so the dispatch layer can log it;
    // the observer sees the unknown status the client will get.
    std::optional<grpc::Status> observed;
    try {
        partial.run([] { throw std::runtime_error("secret"); },
                    [&](const grpc::Status& status, const std::exception_ptr&) { observed = status; });
        ADD_FAILURE() << "no failure left the body";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "secret");
    }
    ASSERT_TRUE(observed);
    expectStatus(*observed, grpc::StatusCode::INTERNAL, unknownErrorMessage);
    // Without a matching rule, raise throws the original error, whereas a matched one leaves as
    // GRPCStatus.
    EXPECT_THROW(partial.raise(std::make_exception_ptr(std::runtime_error("x"))), std::runtime_error);
}

}  // namespace
}  // namespace tesk
