/*
 * Implements the vpcd wire format, where each message is a two-byte big-endian length followed by
 * that many bytes. FrameReader collects bytes as they arrive and yields only complete messages.
 * ServedCard answers each message: a one-byte message is a control (power, reset, reset data), and
 * anything longer is a command for the card, answered with its data and then the two-byte status.
 * Power-on and reset reload the card through the loader, and a failed load marks the card lost.
 */
#include "tessera/card/vpcd.h"

#include <algorithm>
#include <stdexcept>

#include "tessera/card/status.h"

namespace tessera::card::vpcd {

Bytes Frame(std::span<const uint8_t> payload) {
    if (payload.size() > 0xFFFF) {
        throw std::length_error("a vpcd message holds at most 65535 bytes");
    }
    // Sized once and copied into: insert() after push_back() sends GCC 12 at -O3 into a false
    // -Wstringop-overread report.
    Bytes out(payload.size() + 2);
    // A 300-byte payload gets the prefix 01 2C.
    out[0] = static_cast<uint8_t>(payload.size() >> 8);
    out[1] = static_cast<uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), out.begin() + 2);
    return out;
}

void FrameReader::Append(std::span<const uint8_t> bytes) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

std::optional<Bytes> FrameReader::Next() {
    if (pending_.size() < 2) {
        return std::nullopt;
    }
    // With pending bytes 00 03 AA BB, the length is 3 and only 2 payload bytes are present, so
    // nothing is returned until the third arrives. A 00 00 prefix yields an empty payload.
    const size_t length = (static_cast<size_t>(pending_[0]) << 8) | pending_[1];
    if (pending_.size() < 2 + length) {
        return std::nullopt;
    }
    Bytes payload(pending_.begin() + 2, pending_.begin() + 2 + static_cast<std::ptrdiff_t>(length));
    // Only the frame just read is removed; any bytes of later frames stay for the next call.
    pending_.erase(pending_.begin(), pending_.begin() + 2 + static_cast<std::ptrdiff_t>(length));
    return payload;
}

// The first card is loaded here, so a loader that throws makes construction fail.
ServedCard::ServedCard(Loader load) : load_(std::move(load)), card_(load_()) {}

ServedCard::Reply ServedCard::Handle(std::span<const uint8_t> message) {
    Reply reply;
    if (message.empty()) {
        reply.note = "empty message ignored";
        return reply;
    }
    if (message.size() == 1) {
        switch (message[0]) {
            case control::kPowerOff:
                reply.note = "power off";
                return reply;
            case control::kPowerOn:
            case control::kReset:
                reply.note = message[0] == control::kPowerOn ? "power on" : "reset";
                try {
                    // card_ is replaced only when the load succeeds; on failure the earlier card
                    // stays and the reply asks the caller to treat the card as lost.
                    card_ = load_();
                } catch (const std::exception& e) {
                    reply.card_lost = true;
                    reply.note += ": " + std::string(e.what());
                    return reply;
                }
                card_->Reset();
                return reply;
            case control::kGetAtr:
                reply.payload = ResetData(card_->image());
                return reply;
            default:
                reply.note = "unknown control " + std::to_string(message[0]) + " ignored";
                return reply;
        }
    }
    const Response r = card_->Transmit(message);
    Bytes answer = r.data;
    // The status goes high byte first: 0x9000 appends 90 00.
    answer.push_back(static_cast<uint8_t>(r.status >> 8));
    answer.push_back(static_cast<uint8_t>(r.status & 0xFF));
    reply.payload = std::move(answer);
    return reply;
}

}  // namespace tessera::card::vpcd
