/*
 * Turns PC/SC result codes into readable text and finds the readers a PC/SC service knows.
 * ListReaderNames works on a context the caller owns. It asks for the list's size, fetches the
 * list and splits the multi-string. DescribeReaders opens a system-scope context of its own, lists
 * the names through ListReaderNames and reads each reader's card state once with GetStatusChange.
 * It releases the context before returning. Both functions clear the caller's vector first and
 * report a failure as false plus a message built with ErrorText.
 */
#include "pcsc_readers.h"

#include <cstdio>

namespace tessera::reader::pcsc {

std::string ErrorText(Long code) {
    struct Known {
        Long code;
        const char* name;
        const char* meaning;
    };
    // ErrorText searches this table linearly. Each code is cast to Long so that it is compared
    // with the caller's code as the same type, whatever type the SCARD constants have. A code that
    // is not in the table falls back to the bare hex form.
    static const Known kKnown[] = {
        {static_cast<Long>(SCARD_E_NO_SERVICE), "SCARD_E_NO_SERVICE",
         "the PC/SC service is not running"},
        {static_cast<Long>(SCARD_E_SERVICE_STOPPED), "SCARD_E_SERVICE_STOPPED",
         "the PC/SC service stopped"},
        {static_cast<Long>(SCARD_E_NO_READERS_AVAILABLE), "SCARD_E_NO_READERS_AVAILABLE",
         "no reader"},
        {static_cast<Long>(SCARD_E_UNKNOWN_READER), "SCARD_E_UNKNOWN_READER", "unknown reader"},
        {static_cast<Long>(SCARD_E_READER_UNAVAILABLE), "SCARD_E_READER_UNAVAILABLE",
         "the reader is gone"},
        {static_cast<Long>(SCARD_E_NO_SMARTCARD), "SCARD_E_NO_SMARTCARD", "no card in the reader"},
        {static_cast<Long>(SCARD_W_REMOVED_CARD), "SCARD_W_REMOVED_CARD", "the card was removed"},
        {static_cast<Long>(SCARD_W_RESET_CARD), "SCARD_W_RESET_CARD",
         "the card was reset by another application"},
        {static_cast<Long>(SCARD_W_UNRESPONSIVE_CARD), "SCARD_W_UNRESPONSIVE_CARD",
         "the card does not answer"},
        {static_cast<Long>(SCARD_W_UNPOWERED_CARD), "SCARD_W_UNPOWERED_CARD",
         "the card is not powered"},
        {static_cast<Long>(SCARD_E_SHARING_VIOLATION), "SCARD_E_SHARING_VIOLATION",
         "another application holds the card exclusively"},
        {static_cast<Long>(SCARD_E_PROTO_MISMATCH), "SCARD_E_PROTO_MISMATCH",
         "the card speaks neither T=0 nor T=1"},
        {static_cast<Long>(SCARD_E_NOT_TRANSACTED), "SCARD_E_NOT_TRANSACTED",
         "the exchange with the card failed"},
        {static_cast<Long>(SCARD_E_COMM_DATA_LOST), "SCARD_E_COMM_DATA_LOST",
         "the exchange with the card failed"},
        {static_cast<Long>(SCARD_E_TIMEOUT), "SCARD_E_TIMEOUT", "timed out"},
        {static_cast<Long>(SCARD_E_INVALID_HANDLE), "SCARD_E_INVALID_HANDLE", "invalid handle"},
        {static_cast<Long>(SCARD_E_INSUFFICIENT_BUFFER), "SCARD_E_INSUFFICIENT_BUFFER",
         "buffer too small"},
        {static_cast<Long>(SCARD_F_INTERNAL_ERROR), "SCARD_F_INTERNAL_ERROR",
         "internal error of the PC/SC service"},
    };
    char hex[16];
    // The mask keeps the text at eight hex digits where unsigned long is 64 bits: a code of -1
    // prints as 0xFFFFFFFF, not sixteen F's.
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code) & 0xFFFFFFFFUL);
    for (const Known& k : kKnown) {
        if (k.code == code) {
            return std::string(k.name) + " (" + hex + "): " + k.meaning;
        }
    }
    return std::string("PC/SC error ") + hex;
}

bool ListReaderNames(Context context, std::vector<std::string>& names, std::string& error) {
    // Names are pushed only in the final, successful round, so the vector stays empty on any
    // failure.
    names.clear();
    // Readers can come and go between the two calls; a few rounds settle it.
    for (int round = 0; round < 4; ++round) {
        Dword length = 0;
        // Called with no buffer, the function only reports in length the size the list needs.
        Long rv = ListReaders(context, nullptr, &length);
        if (rv == static_cast<Long>(SCARD_E_NO_READERS_AVAILABLE)) {
            return true;
        }
        if (rv != SCARD_S_SUCCESS) {
            error = "cannot list the readers: " + ErrorText(rv);
            return false;
        }
        std::string buffer(length, '\0');
        rv = ListReaders(context, buffer.data(), &length);
        if (rv == static_cast<Long>(SCARD_E_INSUFFICIENT_BUFFER)) {
            // The list grew after its size was taken, so the next round asks for the size again.
            continue;
        }
        if (rv == static_cast<Long>(SCARD_E_NO_READERS_AVAILABLE)) {
            return true;
        }
        if (rv != SCARD_S_SUCCESS) {
            error = "cannot list the readers: " + ErrorText(rv);
            return false;
        }
        // After the second call, length holds what was written; the min stops a larger report from
        // growing the string.
        buffer.resize(std::min<size_t>(length, buffer.size()));
        // A multi-string: names ended by NUL, the list by an empty name.
        size_t start = 0;
        // Example: "A\0B\0\0" gives start 0, then 2, then 4, where the empty name stops the loop
        // with the names A and B. A last name without its NUL is taken up to the end of the buffer
        // through npos.
        while (start < buffer.size() && buffer[start] != '\0') {
            const size_t end = buffer.find('\0', start);
            const size_t stop = end == std::string::npos ? buffer.size() : end;
            names.push_back(buffer.substr(start, stop - start));
            start = stop + 1;
        }
        return true;
    }
    error = "cannot list the readers: the list kept changing";
    return false;
}

bool DescribeReaders(std::vector<ReaderInfo>& readers, std::string& error) {
    readers.clear();
    Context context = 0;
    Long rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    if (rv != SCARD_S_SUCCESS) {
        error = "cannot reach the PC/SC service: " + ErrorText(rv);
        return false;
    }
    std::vector<std::string> names;
    const bool listed = ListReaderNames(context, names, error);
    if (listed && !names.empty()) {
        std::vector<ReaderState> states(names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            states[i] = ReaderState{};
            // These pointers point into names, which must outlive the GetStatusChange call; names
            // is not changed after this loop.
            states[i].szReader = names[i].c_str();
            states[i].dwCurrentState = SCARD_STATE_UNAWARE;
        }
        // Timeout 0: the current state, no waiting.
        rv = GetStatusChange(context, 0, states.data(), static_cast<Dword>(states.size()));
        for (size_t i = 0; i < names.size(); ++i) {
            ReaderInfo info;
            info.name = names[i];
            // With a zero timeout the service may answer SCARD_E_TIMEOUT when nothing changed, and
            // that answer still carries the states. On any other failure each reader is listed
            // with no card and no ATR.
            if (rv == SCARD_S_SUCCESS || rv == static_cast<Long>(SCARD_E_TIMEOUT)) {
                info.card_present = (states[i].dwEventState & SCARD_STATE_PRESENT) != 0;
                info.card_mute = (states[i].dwEventState & SCARD_STATE_MUTE) != 0;
                const size_t n = std::min<size_t>(states[i].cbAtr, sizeof states[i].rgbAtr);
                info.atr.assign(states[i].rgbAtr, states[i].rgbAtr + n);
            }
            readers.push_back(std::move(info));
        }
    }
    SCardReleaseContext(context);
    // True means the names were listed; a failed state query does not turn the result into false.
    return listed;
}

}  // namespace tessera::reader::pcsc
