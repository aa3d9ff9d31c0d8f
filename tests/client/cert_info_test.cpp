// GetCertInfo: every item against what openssl says about the same certificate.
#include <gtest/gtest.h>

#include <cstring>

#include "client_support.h"

namespace tessera::client_test {
namespace {

using tessera::client::kBadArgument;
using tessera::client::kNoRoom;
using tessera::client::kNoValue;
using tessera::client::kUnknownItem;

// Items 2 and 3 are libksba's RFC 2253 rendering, which agrees with openssl's
// -nameopt RFC2253,-esc_msb except for the two certificates made to tell them apart.
bool SameRfc2253AsOpenssl(const Certificate& cert) {
    return cert.name != "special" && cert.name != "multi";
}

// Items 2 and 3 are the subject and issuer names of every test certificate. They must succeed, and
// they are compared with openssl only where both renderings agree.
TEST(GetCertInfo, NamesMatchOpenssl) {
    for (const Certificate* cert : TestPki().All()) {
        SCOPED_TRACE(cert->name);
        const ItemResult subject = CertItem(cert->der, 2);
        const ItemResult issuer = CertItem(cert->der, 3);
        if (cert->name == "cn254" || cert->name == "cn255" || cert->name == "cn256") {
            continue;  // longer than the room: GetCertInfo.ValuesLongerThanTheRoomFail
        }
        ASSERT_EQ(subject.result, 0);
        ASSERT_EQ(issuer.result, 0);
        if (SameRfc2253AsOpenssl(*cert)) {
            EXPECT_EQ(subject.value, OpensslField(*cert, "-subject"));
            EXPECT_EQ(issuer.value, OpensslField(*cert, "-issuer"));
        }
    }
}

TEST(GetCertInfo, KsbaRenderingOfUnusualNames) {
    const Pki& pki = TestPki();
    // The multi-valued name is joined with '+'. The attribute without a short name appears as its
    // dotted number, followed by '#' and the hex of its encoding.
    EXPECT_EQ(CertItem(pki.multi.der, 2).value, "2.5.4.5=#3432+CN=Multi,O=Tessera Test");
    // libksba puts the escaped trailing space right after the escaped leading '#'; the common
    // name (item 1) is taken from the DER and is exact.
    EXPECT_EQ(CertItem(pki.special.der, 2).value,
              R"(CN=\#\ Doe\, John \"JD\" \<x\+y\>\; a\\b,O=Tessera Test)");
}

// Item 4 is the serial number, checked against openssl's -serial field for every certificate.
TEST(GetCertInfo, SerialNumberMatchesOpenssl) {
    for (const Certificate* cert : TestPki().All()) {
        SCOPED_TRACE(cert->name);
        const ItemResult serial = CertItem(cert->der, 4);
        ASSERT_EQ(serial.result, 0);
        EXPECT_EQ(serial.value, OpensslField(*cert, "-serial"));
    }
}

// The user serial's top byte F1 has its high bit set, so DER stores a leading 00 sign byte, which
// item 4 leaves out. Values stay whole bytes, so a serial of 1 prints as "01".
TEST(GetCertInfo, SerialNumberDropsTheSignByte) {
    const Pki& pki = TestPki();
    EXPECT_EQ(CertItem(pki.user.der, 4).value, "F1E2D3C4B5A69788");
    EXPECT_EQ(CertItem(pki.ca.der, 4).value, "01");
    EXPECT_EQ(CertItem(pki.dated_1996.der, 4).value, "1000");
}

// Items 1 and 5 are the subject and issuer common names, returned unescaped. The special name
// keeps its leading '#', trailing space and punctuation. The BMP and T61 names come out as the
// same UTF-8 text as the UTF-8 certificate.
TEST(GetCertInfo, CommonNames) {
    const Pki& pki = TestPki();
    struct Case {
        const Certificate* cert;
        const char* subject_cn;
        const char* issuer_cn;
    };
    const Case cases[] = {
        {&pki.ca, "Tessera Test CA", "Tessera Test CA"},
        {&pki.user, "Tessera Test User", "Tessera Test CA"},
        {&pki.long_end, "Tessera Test User", "Tessera Test CA"},
        {&pki.dated_1996, "Tessera Test User", "Tessera Test CA"},
        {&pki.ec, "Tessera EC", "Tessera EC"},
        {&pki.special, "#Doe, John \"JD\" <x+y>; a\\b ", "#Doe, John \"JD\" <x+y>; a\\b "},
        {&pki.utf8, "Jürgen Groß €", "Jürgen Groß €"},
        {&pki.bmp, "Jürgen Groß €", "Jürgen Groß €"},
        {&pki.t61, "Jürgen Groß", "Jürgen Groß"},
        {&pki.multi, "Multi", "Multi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert->name);
        const ItemResult subject = CertItem(c.cert->der, 1);
        const ItemResult issuer = CertItem(c.cert->der, 5);
        EXPECT_EQ(subject.result, 0);
        EXPECT_EQ(subject.value, c.subject_cn);
        EXPECT_EQ(issuer.result, 0);
        EXPECT_EQ(issuer.value, c.issuer_cn);
    }
}

// Proves with asn1parse that these certificates really carry BMPString and T61String, so that
// CommonNames exercises those conversions.
TEST(GetCertInfo, BmpAndTeletexNamesAreReallyThoseTypes) {
    const Pki& pki = TestPki();
    const std::string bmp =
        CaptureIn(pki.dir, TESSERA_OPENSSL " asn1parse -inform DER -in bmp.der");
    const std::string t61 =
        CaptureIn(pki.dir, TESSERA_OPENSSL " asn1parse -inform DER -in t61.der");
    EXPECT_NE(bmp.find("BMPSTRING"), std::string::npos);
    EXPECT_NE(t61.find("T61STRING"), std::string::npos);
}

// A certificate with no common name makes both common-name items fail with kNoValue, while its
// name item still succeeds.
TEST(GetCertInfo, NoCommonNameIsAFailure) {
    const Pki& pki = TestPki();
    EXPECT_EQ(CertItem(pki.no_cn.der, 1).result, kNoValue);
    EXPECT_EQ(CertItem(pki.no_cn.der, 5).result, kNoValue);
    EXPECT_EQ(CertItem(pki.no_cn.der, 2).value, "O=No Common Name,C=DE");
}

// Items 21 and 22 are the start and end of validity, compared digit for digit with openssl's
// listing of the DER times. UTCTime gives 12 digits and GeneralizedTime gives 14.
TEST(GetCertInfo, ValidityMatchesTheDerEncoding) {
    for (const Certificate* cert : TestPki().All()) {
        SCOPED_TRACE(cert->name);
        const std::vector<AsnTime> times = OpensslTimes(*cert);
        ASSERT_EQ(times.size(), 2u);
        for (int i = 0; i < 2; ++i) {
            const ItemResult value = CertItem(cert->der, 21 + i);
            ASSERT_EQ(value.result, 0);
            EXPECT_EQ(value.value, times[i].digits);
            EXPECT_EQ(value.value.size(), times[i].type == "UTCTIME" ? 12u : 14u);
        }
    }
}

TEST(GetCertInfo, ValidityForms) {
    const Pki& pki = TestPki();
    // UTCTime both ends.
    EXPECT_EQ(CertItem(pki.user.der, 21).value.size(), 12u);
    EXPECT_EQ(CertItem(pki.user.der, 22).value.size(), 12u);
    // -days 15000: the end lies after 2049 and is a GeneralizedTime.
    EXPECT_EQ(CertItem(pki.long_end.der, 21).value.size(), 12u);
    EXPECT_EQ(CertItem(pki.long_end.der, 22).value.size(), 14u);
    EXPECT_EQ(CertItem(pki.long_end.der, 22).value.substr(0, 2), "20");
    // A UTCTime year of 96 (1996) stays two digits; the certificate check widens it to four digits
    // itself.
    EXPECT_EQ(CertItem(pki.dated_1996.der, 21).value, "960101000000");
    // An end after 2049 is a GeneralizedTime, so it carries four year digits even when the start
    // is a two-digit UTCTime.
    EXPECT_EQ(CertItem(pki.dated_1996.der, 22).value, "20550101000000");
    EXPECT_EQ(CertItem(pki.dated_2051.der, 21).value, "20510101000000");
    EXPECT_EQ(CertItem(pki.dated_2051.der, 22).value, "20600101120000");
}

// Values that exactly fill their room succeed. cn253's name is "CN=" plus 253 bytes, which is 256
// and exactly fills the room of item 2.
TEST(GetCertInfo, ValuesUpToTheRoomSucceed) {
    const Pki& pki = TestPki();
    const ItemResult cn253 = CertItem(pki.cn253.der, 1);
    EXPECT_EQ(cn253.result, 0);
    EXPECT_EQ(cn253.value.size(), 253u);
    const ItemResult dn256 = CertItem(pki.cn253.der, 2);  // "CN=" and 253 bytes
    EXPECT_EQ(dn256.result, 0);
    EXPECT_EQ(dn256.value.size(), 256u);
    EXPECT_EQ(dn256.value, OpensslField(pki.cn253, "-subject"));
    // Item 1 has a room of 255 (the product stores it behind a one-byte length).
    const ItemResult cn255 = CertItem(pki.cn255.der, 1);
    EXPECT_EQ(cn255.result, 0);
    EXPECT_EQ(cn255.value.size(), 255u);
    // Item 5 has the full room of 256.
    const ItemResult issuer256 = CertItem(pki.cn256.der, 5);
    EXPECT_EQ(issuer256.result, 0);
    EXPECT_EQ(issuer256.value.size(), 256u);
}

// One byte over the room gives kNoRoom. cn254's name is 257 bytes against a room of 256, while its
// 254-byte common name still fits item 1's room of 255.
TEST(GetCertInfo, ValuesLongerThanTheRoomFail) {
    const Pki& pki = TestPki();
    EXPECT_EQ(CertItem(pki.cn254.der, 2).result, kNoRoom);  // 257 bytes
    EXPECT_EQ(CertItem(pki.cn254.der, 3).result, kNoRoom);
    EXPECT_EQ(CertItem(pki.cn254.der, 1).value.size(), 254u);
    EXPECT_EQ(CertItem(pki.cn256.der, 1).result, kNoRoom);  // 256 bytes, room 255
    EXPECT_EQ(CertItem(pki.cn256.der, 2).result, kNoRoom);
}

// On failure, neither value_length nor any byte of value changes; the 1234 and 0xEE fill values
// show this.
TEST(GetCertInfo, FailureLeavesTheOutputsAlone) {
    const Pki& pki = TestPki();
    std::vector<uint8_t> value(TESSERA_CLIENT_VALUE_ROOM, 0xEE);
    uint32_t value_length = 1234;
    EXPECT_EQ(GetCertInfo(static_cast<uint32_t>(pki.cn256.der.size()), pki.cn256.der.data(), 2,
                          nullptr, &value_length, value.data()),
              kNoRoom);
    EXPECT_EQ(value_length, 1234u);
    EXPECT_EQ(value, std::vector<uint8_t>(TESSERA_CLIENT_VALUE_ROOM, 0xEE));
}

// reserved is set to 0 on success and on failure (item 99), and null is accepted in its place.
TEST(GetCertInfo, ReservedIsZeroedAndMayBeNull) {
    const Bytes& der = TestPki().user.der;
    std::vector<uint8_t> value(TESSERA_CLIENT_VALUE_ROOM);
    uint32_t value_length = 0;
    int32_t reserved = 77;
    EXPECT_EQ(GetCertInfo(static_cast<uint32_t>(der.size()), der.data(), 4, &reserved,
                          &value_length, value.data()),
              0);
    EXPECT_EQ(reserved, 0);
    reserved = 77;
    EXPECT_NE(GetCertInfo(static_cast<uint32_t>(der.size()), der.data(), 99, &reserved,
                          &value_length, value.data()),
              0);
    EXPECT_EQ(reserved, 0);
    EXPECT_EQ(GetCertInfo(static_cast<uint32_t>(der.size()), der.data(), 4, nullptr, &value_length,
                          value.data()),
              0);
}

// Zero, negative values, numbers between 5 and 21, and numbers past 22 all fail with kUnknownItem.
TEST(GetCertInfo, UnknownItemsFail) {
    const Bytes& der = TestPki().user.der;
    for (int32_t item : {0, 6, 7, 20, 23, -1, 1000}) {
        EXPECT_EQ(CertItem(der, item).result, kUnknownItem) << item;
    }
}

// Each of these alone yields kBadArgument: null data, zero length, null value_length or null
// value.
TEST(GetCertInfo, NullAndEmptyArgumentsFail) {
    const Bytes& der = TestPki().user.der;
    const auto length = static_cast<uint32_t>(der.size());
    std::vector<uint8_t> value(TESSERA_CLIENT_VALUE_ROOM);
    uint32_t value_length = 0;
    EXPECT_EQ(GetCertInfo(length, nullptr, 1, nullptr, &value_length, value.data()), kBadArgument);
    EXPECT_EQ(GetCertInfo(0, der.data(), 1, nullptr, &value_length, value.data()), kBadArgument);
    EXPECT_EQ(GetCertInfo(length, der.data(), 1, nullptr, nullptr, value.data()), kBadArgument);
    EXPECT_EQ(GetCertInfo(length, der.data(), 1, nullptr, &value_length, nullptr), kBadArgument);
}

// 100 bytes of 0xA5 after the certificate must leave every item in kItems succeeding with the same
// value as the unpadded certificate.
TEST(GetCertInfo, BytesAfterTheCertificateAreIgnored) {
    Bytes der = TestPki().user.der;
    der.insert(der.end(), 100, 0xA5);
    for (int32_t item : kItems) {
        const ItemResult padded = CertItem(der, item);
        EXPECT_EQ(padded.result, 0) << item;
        EXPECT_EQ(padded.value, CertItem(TestPki().user.der, item).value) << item;
    }
}

}  // namespace
}  // namespace tessera::client_test
