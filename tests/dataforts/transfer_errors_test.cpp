// A peer fetch's failure as the blob store reports it: the kind (and, for a backend failure, the cause)
// that the faces turn into their codes, and the text users read.

#include <gtest/gtest.h>

#include <string>

#include "dataforts/peer_reads.hpp"
#include "zere/blob/protocol.hpp"

namespace qel::dataforts {
namespace {

using zere::blob::TransferError;

TEST(TransferErrorsAsBlobErrors, KindsAndTexts) {
    const zere::blob::Hash32 expected{1}, actual{2};
    struct Row {
        TransferError in;
        BlobError::Kind kind;
        BlobError::Cause cause;
        std::string text;
    } rows[] = {
        {TransferError::no_engine(), BlobError::Kind::Backend, BlobError::Cause::NoTransferEngine,
         "blob backend error: blob transfer: engine not installed (serve_blob_transfer?)"},
        {TransferError::transport("blob transfer: engine dropped the reply"), BlobError::Kind::Backend,
         BlobError::Cause::Other, "blob backend error: blob transfer: engine dropped the reply"},
        {TransferError::not_found("transfer: holder NotFound"), BlobError::Kind::NotFound, BlobError::Cause::Other,
         "blob not found: transfer: holder NotFound"},
        {TransferError::mismatch(expected, actual), BlobError::Kind::HashMismatch, BlobError::Cause::Other, ""},
    };
    for (const auto& row : rows) {
        const BlobError got = blob_error_of(row.in);
        EXPECT_EQ(got.kind, row.kind) << row.in.to_string();
        EXPECT_EQ(got.cause, row.cause) << row.in.to_string();
        if (!row.text.empty()) {
            EXPECT_EQ(got.to_string(), row.text);
        }
    }
}

}  // namespace
}  // namespace qel::dataforts
