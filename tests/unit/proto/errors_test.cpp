/*
 * Checks the error values of vantu::proto from two sides: their category name and exact message
 * texts, and the two-way mapping between four of them and the admission codes 1 to 4.
 * AdmissionError turns a code into an error and AdmissionCode turns it back, with an empty error
 * or 0 standing for no match.
 */
#include "proto/errors.hpp"

#include <boost/system/errc.hpp>
#include <boost/system/result.hpp>

#include <gtest/gtest.h>

namespace vantu::proto {
namespace {

TEST(Errors, CategoryIsProtoAndTextsAreExact) {
    struct Case {
        Error e;
        const char* text;
    };
    const Case cases[] = {
        {Error::ErrShortBuffer, "proto: short buffer"},
        {Error::ErrVarint, "proto: malformed varint"},
        {Error::ErrFrameLen, "proto: frame length out of range"},
        {Error::ErrAddr, "proto: bad address"},
        {Error::ErrDeviceRequired, "device authentication required"},
        {Error::ErrDeviceLimit, "device limit reached"},
        {Error::ErrDeviceRevoked, "device revoked"},
        {Error::ErrAccessEnded, "access ended"},
    };
    for (const auto& c : cases) {
        const error_code ec = c.e;
        EXPECT_STREQ(ec.category().name(), "proto");
        EXPECT_EQ(ec.message(), c.text);
    }
}

TEST(Admission, CodesAndErrorsAreInverse) {
    const Error errors[] = {Error::ErrDeviceRequired, Error::ErrDeviceLimit,
                            Error::ErrDeviceRevoked, Error::ErrAccessEnded};
    // Code n pairs with errors[n - 1], so the array order is part of the check: code 3 must give
    // ErrDeviceRevoked, and that must give 3 again.
    for (int code = 1; code <= 4; ++code) {
        SCOPED_TRACE(code);
        const error_code ec = AdmissionError(code);
        EXPECT_EQ(ec, errors[code - 1]);
        EXPECT_EQ(AdmissionCode(ec), code);
    }
}

TEST(Admission, OtherCodesHaveNoErrorAndOtherErrorsNoCode) {
    for (int code : {0, 5, -1, 255, 258}) {
        EXPECT_FALSE(AdmissionError(code)) << code;
    }
    EXPECT_EQ(AdmissionCode({}), 0);
    EXPECT_EQ(AdmissionCode(Error::ErrShortBuffer), 0);
    EXPECT_EQ(AdmissionCode(make_error_code(boost::system::errc::timed_out)), 0);
    // A value of another category with the same number is not an admission error.
    EXPECT_EQ(AdmissionCode(error_code(static_cast<int>(Error::ErrDeviceRevoked),
                                       boost::system::generic_category())),
              0);
}

TEST(Admission, CodeSurvivesBeingPassedUpAsAResult) {
    // A result built from an error_code holds that error, so r.error() keeps both the category and
    // the value AdmissionCode needs.
    const boost::system::result<int> r = make_error_code(Error::ErrDeviceRevoked);
    EXPECT_EQ(AdmissionCode(r.error()), 3);
}

}  // namespace
}  // namespace vantu::proto
