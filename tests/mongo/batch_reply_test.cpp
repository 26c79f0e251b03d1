// How the answer to an insert of several documents is read: each write error
// belongs to the document at its "index", and is taken by the single-record
// rule; a transient label or an error the server did not send makes every
// named document one to try again.
#include <bson/bson.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <string>
#include <vector>

#include "mongo/insert_refusal.h"

namespace qx {
namespace {

// One server reply and the failures to be read from it. Cases are listed in the
// INSTANTIATE_TEST_SUITE_P below, and the pointers refer to string literals, so copying a case is
// harmless.
struct ReplyCase {
  // Becomes the last part of the test's name, so it must be unique in the list and hold only
  // letters, digits and underscores.
  const char* name;
  const char* replyJson;
  uint32_t domain;
  // Expected, in the reply's order: index and kind.
  std::vector<std::pair<size_t, Outcome>> want;
};

class BatchReply : public ::testing::TestWithParam<ReplyCase> {};

// Builds the reply from its JSON, passes it with a driver error to documentFailures, and compares
// the result entry by entry, so order counts as well as content.
TEST_P(BatchReply, EachWriteErrorIsTakenForItsDocument) {
  const ReplyCase& c = GetParam();
  bson_error_t parseError;
  // The length -1 means the text ends at its NUL. parseError is filled in only when parsing fails,
  // which is the only time it is read.
  bson_t* reply = bson_new_from_json(reinterpret_cast<const uint8_t*>(c.replyJson), -1, &parseError);
  ASSERT_NE(reply, nullptr) << parseError.message;
  bson_error_t error{};
  error.domain = c.domain;
  // The same code for every case, so the expected kinds cannot come from it: in the first case the
  // entry with code 91 must still give TryAgain.
  error.code = 11000;
  std::vector<DocumentFailure> got = documentFailures(error, reply);
  // Freed before the checks, so a failed assertion below cannot leak it; the results must not
  // depend on the reply's memory.
  bson_destroy(reply);
  // Must stop the test on a mismatch, since the loop indexes c.want by positions in got.
  ASSERT_EQ(got.size(), c.want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].index, c.want[i].first);
    EXPECT_EQ(got[i].kind, c.want[i].second);
    // error.message was zeroed above, so the text has to come from elsewhere, such as the entry's
    // "errmsg".
    EXPECT_FALSE(got[i].message.empty());
  }
}

// In the first case documents 0 and 2 were inserted and 1, 3, 4 and 5 failed. Entries 3 and 5
// share code 11000, but only the one on "_id" counts as stored before.
INSTANTIATE_TEST_SUITE_P(
    Replies, BatchReply,
    ::testing::Values(
        ReplyCase{"StoredBeforeRefusedAndTransientByIndex",
                  R"({"insertedCount": 2, "writeErrors": [)"
                  R"({"index": 1, "code": 121, "errmsg": "Document failed validation"},)"
                  R"({"index": 3, "code": 11000, "errmsg": "E11000 duplicate key error index: _id_ dup key", "keyPattern": {"_id": 1}},)"
                  R"({"index": 4, "code": 91, "errmsg": "shutdown in progress"},)"
                  R"({"index": 5, "code": 11000, "errmsg": "E11000 duplicate key error index: jointcount_1", "keyPattern": {"jointcount": 1}}]})",
                  MONGOC_ERROR_SERVER,
                  {{1, Outcome::Refused},
                   {3, Outcome::StoredBefore},
                   {4, Outcome::TryAgain},
                   {5, Outcome::Refused}}},
        ReplyCase{"AFullDiskOrAMissingRightIsATryNotARefusal",
                  R"({"insertedCount": 1, "writeErrors": [)"
                  R"({"index": 0, "code": 14031, "errmsg": "OutOfDiskSpace"},)"
                  R"({"index": 2, "code": 13, "errmsg": "not authorized"},)"
                  R"({"index": 3, "code": 121, "errmsg": "Document failed validation"}]})",
                  MONGOC_ERROR_SERVER,
                  {{0, Outcome::TryAgain}, {2, Outcome::TryAgain}, {3, Outcome::Refused}}},
        ReplyCase{"DuplicateOnIdByTheServersTextAlone",
                  R"({"writeErrors": [{"index": 0, "code": 11000, "errmsg": "E11000 duplicate key error collection: logdata.qxdata index: _id_ dup key: { _id: 1 }"}]})",
                  MONGOC_ERROR_SERVER, {{0, Outcome::StoredBefore}}},
        ReplyCase{"ATransientLabelMakesEveryOneATry",
                  R"({"errorLabels": ["RetryableWriteError"], "writeErrors": [)"
                  R"({"index": 3, "code": 11000, "errmsg": "E11000 duplicate key error index: _id_ dup key", "keyPattern": {"_id": 1}},)"
                  R"({"index": 7, "code": 121, "errmsg": "Document failed validation"}]})",
                  MONGOC_ERROR_SERVER, {{3, Outcome::TryAgain}, {7, Outcome::TryAgain}}},
        ReplyCase{"NoWriteErrorsNamesNoDocument",
                  R"({"ok": 0, "code": 11000, "errmsg": "E11000 duplicate key error index: _id_"})",
                  MONGOC_ERROR_SERVER, {}},
        ReplyCase{"AnEntryWithoutAnIndexIsLeftOut",
                  R"({"writeErrors": [{"code": 121, "errmsg": "Document failed validation"}]})",
                  MONGOC_ERROR_SERVER, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qx
