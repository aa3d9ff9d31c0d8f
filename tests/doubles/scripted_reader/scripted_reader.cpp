// Scripted reader library: the reader entry points answer from queues set up by a test.
#include "scripted_reader.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "tessera/reader_library.h"

namespace {

// One scripted card answer. When raw is set, only `claimed` is reported and no data byte is
// written to the caller.
struct Answer {
    uint32_t status;
    std::vector<uint8_t> data;
    bool raw = false;
    uint8_t claimed = 0;
};

// The defaults here are the ones Scripted_Clear restores. Resets and answers are consumed from the
// front, in the order they were queued.
struct State {
    int32_t open_result = 0x1234;
    int32_t reader_reset_result = 0x9000;
    int32_t close_result = 0;
    std::deque<Answer> resets;
    std::deque<Answer> answers;
    std::vector<ScriptedCall> calls;
    ScriptedResponder responder = nullptr;
    void* responder_context = nullptr;
};

// A function-local static, built on first use, gives each loaded copy of the library its own
// script and record.
State& S() {
    static State state;
    return state;
}

// The returned reference points into the call vector and stays valid only until the next Record,
// so callers fill it in at once.
ScriptedCall& Record(int32_t kind, int32_t handle) {
    ScriptedCall call{};
    call.kind = kind;
    call.handle = handle;
    S().calls.push_back(call);
    return S().calls.back();
}

}  // namespace

extern "C" {

TESSERA_EXPORT void Scripted_Clear(void) {
    // Assigning a fresh State also drops the responder and its context, and empties both queues
    // and the call record.
    S() = State{};
}
TESSERA_EXPORT void Scripted_SetOpenResult(int32_t handle) {
    S().open_result = handle;
}
TESSERA_EXPORT void Scripted_SetReaderResetResult(int32_t status) {
    S().reader_reset_result = status;
}
TESSERA_EXPORT void Scripted_SetCloseResult(int32_t result) {
    S().close_result = result;
}

TESSERA_EXPORT void Scripted_QueueReset(uint32_t status, const uint8_t* data, uint32_t length) {
    // The bytes are copied, so the caller's buffer may be freed as soon as this returns.
    S().resets.push_back(Answer{status, std::vector<uint8_t>(data, data + length)});
}

TESSERA_EXPORT void Scripted_QueueAnswer(uint32_t status, const uint8_t* data, uint32_t length) {
    Answer answer{status, {}};
    // A null data pointer queues a status-only answer whatever `length` says.
    if (data != nullptr) {
        answer.data.assign(data, data + length);
    }
    S().answers.push_back(answer);
}

TESSERA_EXPORT void Scripted_QueueRawAnswer(uint32_t status, uint8_t claimed_length) {
    Answer answer{status, {}};
    answer.raw = true;
    answer.claimed = claimed_length;
    S().answers.push_back(answer);
}

TESSERA_EXPORT void Scripted_SetResponder(ScriptedResponder responder, void* context) {
    S().responder = responder;
    S().responder_context = context;
}

TESSERA_EXPORT uint32_t Scripted_CallCount(void) {
    return static_cast<uint32_t>(S().calls.size());
}

TESSERA_EXPORT int32_t Scripted_GetCall(uint32_t index, ScriptedCall* out) {
    // An index past the record or a null `out` gives 0 and writes nothing.
    if (index >= S().calls.size() || out == nullptr) {
        return 0;
    }
    *out = S().calls[index];
    return 1;
}

TESSERA_EXPORT uint32_t Scripted_Pending(void) {
    // Counts only the ICC_tsi_api queue; queued resets are not included.
    return static_cast<uint32_t>(S().answers.size());
}

TESSERA_EXPORT int32_t TESSERA_CALL CT_open(const char* port_name) {
    ScriptedCall& call = Record(SCRIPTED_CT_OPEN, 0);
    if (port_name != nullptr) {
        // Copies at most 15 bytes into a zero-initialized record, so the port stays NUL-terminated
        // and longer names are cut short.
        std::strncpy(call.port, port_name, sizeof call.port - 1);
    }
    return S().open_result;
}

TESSERA_EXPORT int32_t TESSERA_CALL CT_close(int32_t handle) {
    Record(SCRIPTED_CT_CLOSE, handle);
    return S().close_result;
}

TESSERA_EXPORT int32_t TESSERA_CALL CT_reset(int32_t handle) {
    Record(SCRIPTED_CT_RESET, handle);
    return S().reader_reset_result;
}

TESSERA_EXPORT int32_t TESSERA_CALL ICC_reset(int32_t handle, uint8_t* length,
                                              uint8_t* reset_data) {
    Record(SCRIPTED_ICC_RESET, handle);
    // With no queued reset, *length and reset_data are left as the caller passed them.
    if (S().resets.empty()) {
        return 0x6F00;
    }
    Answer answer = S().resets.front();
    S().resets.pop_front();
    // Data longer than the room are cut to it: 250 queued bytes with a room of 200 give 200 bytes
    // and a length of 200.
    const size_t n = std::min<size_t>(answer.data.size(), TESSERA_READER_BUFFER_ROOM);
    std::memcpy(reset_data, answer.data.data(), n);
    *length = static_cast<uint8_t>(n);
    return static_cast<int32_t>(answer.status);
}

TESSERA_EXPORT int32_t TESSERA_CALL ICC_tsi_api(int32_t handle, uint32_t command_length,
                                                const uint8_t* command, uint8_t* response_length,
                                                uint8_t* response) {
    ScriptedCall& call = Record(SCRIPTED_ICC_TSI_API, handle);
    call.command_length = command_length;
    // The room is recorded on entry, before any path below overwrites *response_length.
    call.response_room = *response_length;
    // The record keeps at most SCRIPTED_MAX_COMMAND bytes of the command, while command_length
    // keeps the full length.
    std::memcpy(call.command, command, std::min<uint32_t>(command_length, SCRIPTED_MAX_COMMAND));
    const uint8_t room = *response_length;
    // Queued answers come before the responder; the responder is asked only once the queue is
    // empty.
    if (S().answers.empty()) {
        if (S().responder != nullptr) {
            return static_cast<int32_t>(S().responder(
                S().responder_context, command, command_length, response, response_length, room));
        }
        *response_length = 0;
        return 0x6F00;
    }
    Answer answer = S().answers.front();
    S().answers.pop_front();
    // A raw answer sets only the claimed length and leaves the response buffer as it was.
    if (answer.raw) {
        *response_length = answer.claimed;
        return static_cast<int32_t>(answer.status);
    }
    // Like a real reader, never write past the room the caller gave.
    if (answer.data.size() > room) {
        *response_length = 0;
        return 0x6700;
    }
    // Skips the copy for an empty vector, whose data() need not point anywhere.
    if (!answer.data.empty()) {
        std::memcpy(response, answer.data.data(), answer.data.size());
    }
    *response_length = static_cast<uint8_t>(answer.data.size());
    return static_cast<int32_t>(answer.status);
}

TESSERA_EXPORT void TESSERA_CALL DesEncrypt(uint8_t* out, const uint8_t* in, const uint8_t* key) {
    Record(SCRIPTED_DES_ENCRYPT, 0);
    // Encrypts one block with DES in ECB mode. The block starts as a copy of `in`, so if the
    // cipher cannot be opened, `out` receives `in` unchanged.
    gcry_cipher_hd_t cipher = nullptr;
    uint8_t block[8];
    std::memcpy(block, in, 8);
    if (gcry_cipher_open(&cipher, GCRY_CIPHER_DES, GCRY_CIPHER_MODE_ECB, 0) == 0) {
        // Weak keys are still DES keys; the card side does not refuse them either.
        gcry_cipher_ctl(cipher, GCRYCTL_SET_ALLOW_WEAK_KEY, nullptr, 1);
        gcry_cipher_setkey(cipher, key, 8);
        gcry_cipher_encrypt(cipher, block, 8, nullptr, 0);
        gcry_cipher_close(cipher);
    }
    std::memcpy(out, block, 8);
}

}  // extern "C"
