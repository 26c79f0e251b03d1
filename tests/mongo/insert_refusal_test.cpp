// How a failed insert of one document is taken: only the server's word about
// the document itself refuses it for good; a duplicate key on "_id" means it
// was stored before; every other error, known or not, is tried again.
#include <bson/bson.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <string>

#include "mongo/insert_refusal.h"

namespace qx {
namespace {

struct FailureCase {
  const char* name;
  uint32_t domain;
  uint32_t code;          // the driver's error code (for a write error: the entry's)
  std::string replyJson;  // "" for an empty reply
  Outcome want;
};

// A reply with one write error of `code` about the first document.
std::string writeError(uint32_t code, const char* extra = "") {
  return R"({"n": 0, "writeErrors": [{"index": 0, "code": )" + std::to_string(code) +
         R"(, "errmsg": "the server's text")" + extra + "}]}";
}

class InsertFailureRule : public ::testing::TestWithParam<FailureCase> {};

TEST_P(InsertFailureRule, TakesTheErrorAsTheServerMeantIt) {
  const FailureCase& c = GetParam();
  bson_t* reply = nullptr;
  if (!c.replyJson.empty()) {
    bson_error_t parseError;
    reply = bson_new_from_json(reinterpret_cast<const uint8_t*>(c.replyJson.c_str()), -1, &parseError);
    ASSERT_NE(reply, nullptr) << parseError.message;
  }
  bson_t empty = BSON_INITIALIZER;
  bson_error_t error{};
  error.domain = c.domain;
  error.code = c.code;
  EXPECT_EQ(classifyInsertFailure(error, reply ? reply : &empty), c.want);
  if (reply) bson_destroy(reply);
  bson_destroy(&empty);
}

constexpr auto kServer = MONGOC_ERROR_SERVER;
constexpr auto kRefused = Outcome::Refused;
constexpr auto kRetry = Outcome::TryAgain;

const char* kDupOther = R"(, "keyPattern": {"jointcount": 1})";
const char* kDupId = R"(, "keyPattern": {"_id": 1})";
const char* kLabelled = R"({"errorLabels": ["RetryableWriteError"],)"
                        R"( "writeErrors": [{"index": 0, "code": 121, "errmsg": "x"}]})";

INSTANTIATE_TEST_SUITE_P(
    Codes, InsertFailureRule,
    ::testing::Values(
        // Write errors about the document itself: refused.
        FailureCase{"Validation", kServer, 121, writeError(121), kRefused},
        FailureCase{"DuplicateKeyOnAnotherIndex", kServer, 11000, writeError(11000, kDupOther),
                    kRefused},
        FailureCase{"OldDuplicateKeyOnAnotherIndex", kServer, 11001, writeError(11001, kDupOther),
                    kRefused},
        FailureCase{"DocumentTooLarge", kServer, 10334, writeError(10334), kRefused},
        FailureCase{"IndexKeyTooLong", kServer, 17280, writeError(17280), kRefused},
        // A duplicate key on "_id": it is there.
        FailureCase{"DuplicateKeyOnId", kServer, 11000, writeError(11000, kDupId),
                    Outcome::StoredBefore},
        // Write errors that say nothing against the document: tried again.
        FailureCase{"DiskFull", kServer, 14031, writeError(14031), kRetry},
        FailureCase{"Unauthorized", kServer, 13, writeError(13), kRetry},
        FailureCase{"BadValue", kServer, 2, writeError(2), kRetry},
        FailureCase{"UnknownCode", kServer, 987654, writeError(987654), kRetry},
        FailureCase{"Shutdown", kServer, 91, writeError(91), kRetry},
        FailureCase{"TransientLabelOverADocumentCode", kServer, 121, kLabelled, kRetry},
        // A failed command (no write error): the same codes.
        FailureCase{"CommandValidation", kServer, 121, R"({"ok": 0, "code": 121})", kRefused},
        FailureCase{"CommandDiskFull", kServer, 14031, R"({"ok": 0, "code": 14031})", kRetry},
        FailureCase{"CommandUnauthorized", MONGOC_ERROR_QUERY, 13, R"({"ok": 0, "code": 13})", kRetry},
        // Errors of the driver: the server never judged the document.
        FailureCase{"Network", MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, "", kRetry},
        FailureCase{"NoServer", MONGOC_ERROR_SERVER_SELECTION, MONGOC_ERROR_SERVER_SELECTION_FAILURE,
                    "", kRetry},
        FailureCase{"DriverTooLarge", MONGOC_ERROR_BSON, MONGOC_ERROR_BSON_INVALID, "", kRetry}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qx
