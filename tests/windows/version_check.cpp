// Reads the version resource of each file given, as Windows' file properties do
// (GetFileVersionInfo, VerQueryValue), and checks it against the project's version:
//
//   version_check <version> <file>...
//
// FILEVERSION and PRODUCTVERSION are the version's numbers (a missing fourth number is 0),
// FileVersion and ProductVersion strings the version itself, ProductName Tessera_Dozadu1,
// OriginalFilename the file's own name and FileDescription some words.  One line per file,
// "ok" or "FAIL" and why; the exit status is 0 only when every file passed.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool ParseVersion(const char* text, unsigned (&parts)[4]) {
    unsigned count = 0;
    const char* p = text;
    while (count < 4) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(p, &end, 10);
        if (end == p || value > 0xFFFF) {
            return false;
        }
        parts[count++] = static_cast<unsigned>(value);
        if (*end == '\0') {
            break;
        }
        if (*end != '.') {
            return false;
        }
        p = end + 1;
    }
    for (unsigned i = count; i < 4; ++i) {
        parts[i] = 0;
    }
    return count >= 3;
}

std::string StringValue(std::vector<char>& info, const char* name) {
    const std::string query = std::string("\\StringFileInfo\\040904B0\\") + name;
    char* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &length) ||
        value == nullptr) {
        return {};
    }
    return std::string(value, strnlen(value, length));
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Empty when the file's resource matches, else what differs.
std::string Check(const std::string& path, const std::string& version, const unsigned (&want)[4]) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    if (size == 0) {
        return "no version resource (error " + std::to_string(GetLastError()) + ")";
    }
    std::vector<char> info(size);
    if (!GetFileVersionInfoA(path.c_str(), 0, size, info.data())) {
        return "the version resource cannot be read";
    }
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixed_length = 0;
    if (!VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &fixed_length) ||
        fixed == nullptr || fixed_length < sizeof *fixed || fixed->dwSignature != 0xFEEF04BD) {
        return "no fixed file information";
    }
    std::string problems;
    const DWORD ms = (want[0] << 16) | want[1];
    const DWORD ls = (want[2] << 16) | want[3];
    if (fixed->dwFileVersionMS != ms || fixed->dwFileVersionLS != ls) {
        problems += " FILEVERSION differs;";
    }
    if (fixed->dwProductVersionMS != ms || fixed->dwProductVersionLS != ls) {
        problems += " PRODUCTVERSION differs;";
    }
    const std::string expected[][2] = {
        {"ProductName", "Tessera_Dozadu1"},
        {"ProductVersion", version},
        {"FileVersion", version},
        {"OriginalFilename", BaseName(path)},
    };
    for (const auto& [name, value] : expected) {
        const std::string got = StringValue(info, name.c_str());
        if (lstrcmpiA(got.c_str(), value.c_str()) != 0) {
            problems += " " + name + " is \"" + got + "\", not \"" + value + "\";";
        }
    }
    if (StringValue(info, "FileDescription").empty()) {
        problems += " no FileDescription;";
    }
    return problems;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned want[4] = {};
    if (argc < 3 || !ParseVersion(argv[1], want)) {
        std::fprintf(stderr, "usage: version_check <major.minor.patch[.tweak]> <file>...\n");
        return 2;
    }
    int failures = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string problems = Check(argv[i], argv[1], want);
        if (problems.empty()) {
            std::printf("ok   %s\n", argv[i]);
        } else {
            std::printf("FAIL %s:%s\n", argv[i], problems.c_str());
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
