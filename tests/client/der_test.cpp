// The DER reader of Tessera_Client (compiled into the tests directly).
#include "der.h"

#include <gtest/gtest.h>

#include <memory>

#include "test_pki.h"

namespace tessera::client_test {
namespace {

using tessera::client::CertificateExtent;
using tessera::client::ClassifyPublicKey;
using tessera::client::DerElement;
using tessera::client::KeyKind;
using tessera::client::ReadDerElement;
using tessera::client::ReadTbsFields;
using tessera::client::TbsFields;
using tessera::client::ValidityTags;
using tessera::client::WellFormedDer;

// Each header is passed with no body after it, and the extent is the header's own size plus the
// content length it states. For example, 30 7F gives 2 + 127 = 129, 30 82 02 5E gives 4 + 606 =
// 610, and 30 82 FF FB gives 4 + 65531 = 65535, the largest extent accepted.
TEST(CertificateExtent, LengthForms) {
    struct Case {
        Bytes header;
        bool ok;
        uint32_t extent;
    };
    // Refused are an extent over 65535, the indefinite form 80, five or more length bytes, a tag
    // other than SEQUENCE, and headers cut short whose leading length bytes already put the
    // content at 65536 or more. For example, 84 00 01 states at least 0x010000 bytes, so it is
    // judged without reading further.
    const Case cases[] = {
        {{0x30, 0x00}, true, 2},
        {{0x30, 0x7F}, true, 129},
        {{0x30, 0x81, 0x80}, true, 131},
        {{0x30, 0x82, 0x02, 0x5E}, true, 610},
        {{0x30, 0x83, 0x00, 0x02, 0x5E}, true, 611},
        {{0x30, 0x84, 0x00, 0x00, 0x02, 0x5E}, true, 612},
        {{0x30, 0x82, 0xFF, 0xFB}, true, 65535},
        {{0x30, 0x82, 0xFF, 0xFC}, false, 0},
        {{0x30, 0x80}, false, 0},
        {{0x30, 0x85}, false, 0},
        {{0x30, 0xFF}, false, 0},
        {{0x02, 0x01}, false, 0},
        {{0x30, 0x84, 0x00, 0x01}, false, 0},
        {{0x30, 0x83, 0x01}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ToHex(c.header));
        const auto header = Exact(c.header);
        uint32_t extent = 0;
        EXPECT_EQ(CertificateExtent(header.get(), &extent), c.ok);
        if (c.ok) {
            EXPECT_EQ(extent, c.extent);
        }
    }
}

// total counts the tag, the length bytes and the content, and it must end inside the given size.
// 04 03 AA BB CC reads as tag 4, length 3, total 5, but with a size of 4 the content would run one
// byte past the end.
TEST(ReadDerElement, StaysInsideTheBuffer) {
    const Bytes ok = {0x04, 0x03, 0xAA, 0xBB, 0xCC};
    DerElement element;
    ASSERT_TRUE(ReadDerElement(ok.data(), ok.size(), &element));
    EXPECT_EQ(element.tag, 0x04);
    EXPECT_EQ(element.length, 3u);
    EXPECT_EQ(element.total, 5u);
    EXPECT_FALSE(ReadDerElement(ok.data(), 4, &element));
    // In the long form, 81 01 is a one-byte length of 1, so the total is 1 + 2 + 1 = 4. With a
    // size of 2, the length byte itself lies outside.
    const Bytes long_form = {0x04, 0x81, 0x01, 0xAA};
    ASSERT_TRUE(ReadDerElement(long_form.data(), long_form.size(), &element));
    EXPECT_EQ(element.total, 4u);
    EXPECT_FALSE(ReadDerElement(long_form.data(), 2, &element));  // length byte cut off
    // A stated length of 0xFFFFFFFF must fail against a six-byte buffer.
    const Bytes huge = {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_FALSE(ReadDerElement(huge.data(), huge.size(), &element));
    // Tag byte 1F announces a high tag number in the bytes that follow, and that form is refused.
    const Bytes high_tag = {0x1F, 0x01, 0x00};
    EXPECT_FALSE(ReadDerElement(high_tag.data(), high_tag.size(), &element));
    const Bytes indefinite = {0x30, 0x80, 0x00, 0x00};
    EXPECT_FALSE(ReadDerElement(indefinite.data(), indefinite.size(), &element));
    // Universal tag 0, primitive or constructed: the end-of-contents marker, not DER.
    for (const Bytes& marker : {Bytes{0x00, 0x00}, Bytes{0x00, 0x01, 0xAA}, Bytes{0x20, 0x00}}) {
        EXPECT_FALSE(ReadDerElement(marker.data(), marker.size(), &element)) << ToHex(marker);
    }
    const Bytes context_zero = {0x80,
                                0x00};  // [0] IMPLICIT, empty: a tag number 0 but not universal
    EXPECT_TRUE(ReadDerElement(context_zero.data(), context_zero.size(), &element));
    // A size of 1 holds the tag but not its length byte, and a null buffer fails whatever size is
    // given.
    EXPECT_FALSE(ReadDerElement(ok.data(), 1, &element));
    EXPECT_FALSE(ReadDerElement(nullptr, 5, &element));
}

// Tag 0x17 is UTCTime and 0x18 is GeneralizedTime. The tags are found both when the version field
// is absent and when it is present, so the Validity SEQUENCE is located either way.
TEST(ValidityTags, ReadsBothForms) {
    const Pki& pki = TestPki();
    uint8_t start = 0;
    uint8_t end = 0;
    ASSERT_TRUE(ValidityTags(pki.user.der.data(), pki.user.der.size(), &start, &end));  // v1
    EXPECT_EQ(start, 0x17);
    EXPECT_EQ(end, 0x17);
    ASSERT_TRUE(ValidityTags(pki.ca.der.data(), pki.ca.der.size(), &start, &end));  // v3
    EXPECT_EQ(start, 0x17);
    EXPECT_EQ(end, 0x17);
    ASSERT_TRUE(ValidityTags(pki.long_end.der.data(), pki.long_end.der.size(), &start, &end));
    EXPECT_EQ(start, 0x17);
    EXPECT_EQ(end, 0x18);
    ASSERT_TRUE(ValidityTags(pki.dated_2051.der.data(), pki.dated_2051.der.size(), &start, &end));
    EXPECT_EQ(start, 0x18);
    EXPECT_EQ(end, 0x18);
    // Every proper prefix of the CA certificate must fail, from zero bytes up to one short of the
    // whole.
    for (size_t length = 0; length < pki.ca.der.size(); ++length) {
        const auto cut = Exact(Bytes(pki.ca.der.begin(), pki.ca.der.begin() + length));
        EXPECT_FALSE(ValidityTags(cut.get(), length, &start, &end)) << length;
    }
}

// The check walks into every constructed element. In good, 30 06 holds A0 02 (which holds 04 00)
// and 05 00, so total is 2 + 6 = 8.
TEST(WellFormedDer, ChecksEveryConstructedLevel) {
    size_t total = 0;
    const Bytes good = {0x30, 0x06, 0xA0, 0x02, 0x04, 0x00, 0x05, 0x00, 0xFF};
    EXPECT_TRUE(WellFormedDer(good.data(), good.size(), &total));
    EXPECT_EQ(total, 8u) << "the byte after the element is not part of it";
    // A0 02 holds 04 01, which needs three bytes where only two remain inside A0.
    const Bytes inner_too_long = {0x30, 0x04, 0xA0, 0x02, 0x04, 0x01};
    EXPECT_FALSE(WellFormedDer(inner_too_long.data(), inner_too_long.size(), &total));
    const Bytes inner_short = {0x30, 0x03, 0x04, 0x00, 0x05};  // a lone byte at the end
    EXPECT_FALSE(WellFormedDer(inner_short.data(), inner_short.size(), &total));
    const Bytes primitive_content = {0x04, 0x02, 0x30, 0x7F};  // not looked into
    EXPECT_TRUE(WellFormedDer(primitive_content.data(), primitive_content.size(), &total));
    // An end-of-contents marker at any constructed level, but not inside primitive content.
    const Bytes marker_inside = {0x30, 0x06, 0xA0, 0x02, 0x00, 0x00, 0x05, 0x00};
    EXPECT_FALSE(WellFormedDer(marker_inside.data(), marker_inside.size(), &total));
    const Bytes marker_after = {0x30, 0x06, 0x04, 0x00, 0x00, 0x02, 0xFF, 0xFF};
    EXPECT_FALSE(WellFormedDer(marker_after.data(), marker_after.size(), &total));
    const Bytes marker_as_data = {0x04, 0x02, 0x00, 0x00};
    EXPECT_TRUE(WellFormedDer(marker_as_data.data(), marker_as_data.size(), &total));
    Bytes deep;
    // Each pass prepends 30 and the size so far, which is at most 78. Every level therefore uses a
    // two-byte short-form header, and the nesting depth is the only fault.
    for (int i = 0; i < 40; ++i) {  // 40 nested SEQUENCEs: deeper than allowed
        deep.insert(deep.begin(), {0x30, static_cast<uint8_t>(deep.size())});
    }
    EXPECT_FALSE(WellFormedDer(deep.data(), deep.size(), &total));
    const Pki& pki = TestPki();
    // Every test certificate passes, and total equals its full size, so nothing is left over.
    for (const Certificate* cert : pki.All()) {
        EXPECT_TRUE(WellFormedDer(cert->der.data(), cert->der.size(), &total)) << cert->name;
        EXPECT_EQ(total, cert->der.size());
    }
}

// The outer SEQUENCE must not stop after the TBSCertificate, nor carry anything after the
// signature; subject and public key info both read as SEQUENCEs.
TEST(ReadTbsFields, NeedsTheWholeCertificateShape) {
    const Bytes& der = TestPki().user.der;
    TbsFields fields;
    ASSERT_TRUE(ReadTbsFields(der.data(), der.size(), &fields));
    EXPECT_EQ(fields.subject.tag, 0x30);
    EXPECT_EQ(fields.public_key.tag, 0x30);
    // Only the TBSCertificate inside the outer SEQUENCE: no signature.
    DerElement outer;
    DerElement tbs;
    ASSERT_TRUE(ReadDerElement(der.data(), der.size(), &outer));
    ASSERT_TRUE(ReadDerElement(outer.content, outer.length, &tbs));
    // A new header in the two-byte long form 82 wraps just the TBSCertificate bytes. The shift and
    // the cast split tbs.total into its high and low bytes.
    Bytes tbs_only = {0x30, 0x82, static_cast<uint8_t>(tbs.total >> 8),
                      static_cast<uint8_t>(tbs.total)};
    tbs_only.insert(tbs_only.end(), outer.content, outer.content + tbs.total);
    EXPECT_FALSE(ReadTbsFields(tbs_only.data(), tbs_only.size(), &fields));
    // An extra element after the signature.
    Bytes extra(outer.content, outer.content + outer.length);
    extra.insert(extra.end(), {0x05, 0x00});
    extra.insert(extra.begin(), {0x30, 0x82, static_cast<uint8_t>(extra.size() >> 8),
                                 static_cast<uint8_t>(extra.size())});
    EXPECT_FALSE(ReadTbsFields(extra.data(), extra.size(), &fields));
}

// Every RSA test certificate classifies as kRsa and the EC one as kOther; the four single-bit
// flips below must each give kMalformed.
TEST(ClassifyPublicKey, RsaOtherAndMalformed) {
    const Pki& pki = TestPki();
    TbsFields fields;
    for (const Certificate* cert : pki.Rsa()) {
        ASSERT_TRUE(ReadTbsFields(cert->der.data(), cert->der.size(), &fields));
        EXPECT_EQ(ClassifyPublicKey(fields.public_key), KeyKind::kRsa) << cert->name;
    }
    ASSERT_TRUE(ReadTbsFields(pki.ec.der.data(), pki.ec.der.size(), &fields));
    EXPECT_EQ(ClassifyPublicKey(fields.public_key), KeyKind::kOther);

    // Spoil the user's key in place, one way at a time: each is malformed.
    const Bytes& der = pki.user.der;
    ASSERT_TRUE(ReadTbsFields(der.data(), der.size(), &fields));
    // info is the offset of the SubjectPublicKeyInfo content within der. From there, 13 is the
    // NULL tag, 15 the BIT STRING tag, 18 its unused-bits byte, 19 the RSAPublicKey tag and 22 the
    // modulus tag.
    const size_t info = static_cast<size_t>(fields.public_key.content - der.data());
    // info: 30 0D 06 09 <oid 9> 05 00 03 81 8D 00 30 81 89 02 81 81 ...
    ASSERT_EQ(der[info + 13], 0x05);
    ASSERT_EQ(der[info + 15], 0x03);
    for (size_t at : {info + 13,     // NULL parameters become another tag
                      info + 18,     // unused-bits byte not 0
                      info + 19,     // RSAPublicKey not a SEQUENCE
                      info + 22}) {  // modulus not an INTEGER
        Bytes spoiled = der;
        // XOR with 1 turns 05 into 04, 00 into 01, 30 into 31 and 02 into 03. No length changes,
        // so ReadTbsFields still succeeds and only the key classification sees the damage.
        spoiled[at] ^= 0x01;
        ASSERT_TRUE(ReadTbsFields(spoiled.data(), spoiled.size(), &fields)) << at - info;
        EXPECT_EQ(ClassifyPublicKey(fields.public_key), KeyKind::kMalformed) << at - info;
    }
}

}  // namespace
}  // namespace tessera::client_test
