// The manifest and the version resource of the built datafix.exe, read back through the
// calls with which Windows reads them: the activation context that the loader makes from
// the manifest, and the version API behind the Details tab of the file's Properties.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/files.h"

namespace datafix {
namespace {

namespace fs = std::filesystem;
using testing::ReadBytes;

const fs::path kExe = DATAFIX_EXE;
const fs::path kSourceDir = DATAFIX_SOURCE_DIR;

// Where Windows looks for a program's manifest: resource 1 of type RT_MANIFEST (24).
constexpr WORD kManifestId = 1;
const LPCWSTR kManifestType = MAKEINTRESOURCEW(24);

// The version that project() in CMakeLists.txt gives, the one place it is written.
struct ProjectVersion {
  ProjectVersion() {
    const std::string cmake_lists = ReadBytes(kSourceDir / "CMakeLists.txt");
    std::smatch match;
    const std::regex project(R"(project\(datafix VERSION ((\d+)\.(\d+)\.(\d+))[ )])");
    EXPECT_TRUE(std::regex_search(cmake_lists, match, project)) << "no x.y.z in project()";
    if (match.empty()) return;
    text.assign(match[1].first, match[1].second);
    major = static_cast<WORD>(std::stoi(match[2]));
    minor = static_cast<WORD>(std::stoi(match[3]));
    patch = static_cast<WORD>(std::stoi(match[4]));
  }

  std::wstring text;
  WORD major = 0;
  WORD minor = 0;
  WORD patch = 0;
};

// The program's resources, mapped as data: nothing of it runs.
class Module {
 public:
  Module()
      : module_(::LoadLibraryExW(kExe.c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {
    EXPECT_NE(module_, nullptr) << kExe << " cannot be mapped: " << ::GetLastError();
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module() {
    if (module_ != nullptr) ::FreeLibrary(module_);
  }

  HMODULE get() const { return module_; }

 private:
  HMODULE module_;
};

// The activation context that Windows makes from the program's manifest when it starts it.
class ActivationContext {
 public:
  ActivationContext() {
    ACTCTXW request{};
    request.cbSize = sizeof request;
    request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.lpSource = kExe.c_str();
    request.lpResourceName = MAKEINTRESOURCEW(kManifestId);
    context_ = ::CreateActCtxW(&request);
    EXPECT_NE(context_, INVALID_HANDLE_VALUE) << "the manifest was refused: " << ::GetLastError();
  }
  ActivationContext(const ActivationContext&) = delete;
  ActivationContext& operator=(const ActivationContext&) = delete;
  ~ActivationContext() {
    if (context_ != INVALID_HANDLE_VALUE) ::ReleaseActCtx(context_);
  }

  // What QueryActCtxW gives for `info_class`, as bytes; empty when it fails.
  std::vector<char> Query(ULONG info_class) const {
    SIZE_T size = 0;
    ::QueryActCtxW(0, context_, nullptr, info_class, nullptr, 0, &size);
    std::vector<char> result(size);
    if (size == 0 ||
        !::QueryActCtxW(0, context_, nullptr, info_class, result.data(), size, nullptr)) {
      result.clear();
    }
    return result;
  }

  // The value of a windowsSettings element; empty when the manifest has none.
  std::wstring Setting(const wchar_t* name_space, const wchar_t* name) const {
    wchar_t value[64] = {};
    SIZE_T written = 0;
    if (!::QueryActCtxSettingsW(0, context_, name_space, name, value, std::size(value), &written)) {
      return std::wstring();
    }
    return value;
  }

 private:
  HANDLE context_ = INVALID_HANDLE_VALUE;
};

// EnumResourceNamesW's callback: adds each name, a number for the program's resources, to
// the std::vector<ULONG_PTR> at `names`.
BOOL CALLBACK CollectName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR names) {
  reinterpret_cast<std::vector<ULONG_PTR>*>(names)->push_back(reinterpret_cast<ULONG_PTR>(name));
  return TRUE;
}

TEST(ManifestTest, IsTheCommittedFileAsTheProgramsOnlyManifest) {
  const Module module;
  std::vector<ULONG_PTR> names;
  ::EnumResourceNamesW(module.get(), kManifestType, CollectName,
                       reinterpret_cast<LONG_PTR>(&names));
  EXPECT_EQ(names, std::vector<ULONG_PTR>{kManifestId});

  const HRSRC found = ::FindResourceW(module.get(), MAKEINTRESOURCEW(kManifestId), kManifestType);
  ASSERT_NE(found, nullptr);
  const HGLOBAL loaded = ::LoadResource(module.get(), found);
  ASSERT_NE(loaded, nullptr);
  const std::string embedded(static_cast<const char*>(::LockResource(loaded)),
                             ::SizeofResource(module.get(), found));
  EXPECT_EQ(embedded, ReadBytes(kSourceDir / "src" / "app" / "datafix.manifest"));
}

TEST(ManifestTest, RunsWithTheStartersRightsWithoutPrompt) {
  const ActivationContext context;
  const std::vector<char> bytes = context.Query(RunlevelInformationInActivationContext);
  ASSERT_GE(bytes.size(), sizeof(ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION));
  const auto* info =
      reinterpret_cast<const ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION*>(bytes.data());
  EXPECT_EQ(info->RunLevel, ACTCTX_RUN_LEVEL_AS_INVOKER);
  EXPECT_EQ(info->UiAccess, 0u);
}

TEST(ManifestTest, SupportsWindows7To11) {
  const std::set<std::string> expected = {
      "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // 7
      "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // 8
      "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // 8.1
      "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // 10 and 11
  };
  const ActivationContext context;
  const std::vector<char> bytes = context.Query(CompatibilityInformationInActivationContext);
  ASSERT_GE(bytes.size(), sizeof(DWORD));
  // A count, then one element per entry: a GUID and its type, which Windows 10 since 1903
  // and Wine follow with the highest version tested (32 bytes, after a count padded to 8),
  // where mingw-w64's header and older systems stop (20 bytes).
  DWORD count = 0;
  std::memcpy(&count, bytes.data(), sizeof count);
  std::size_t offset = sizeof count;
  std::size_t stride = sizeof(GUID) + sizeof(DWORD);
  if (bytes.size() != offset + count * stride) {
    offset = 8;
    stride = 32;
    ASSERT_EQ(bytes.size(), offset + count * stride) << count << " elements of no known layout";
  }
  std::set<std::string> supported;
  for (DWORD i = 0; i < count; ++i) {
    GUID id;
    DWORD type = 0;
    std::memcpy(&id, bytes.data() + offset + i * stride, sizeof id);
    std::memcpy(&type, bytes.data() + offset + i * stride + sizeof id, sizeof type);
    if (type != ACTCTX_COMPATIBILITY_ELEMENT_TYPE_OS) continue;
    char text[39];
    std::snprintf(text, sizeof text, "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  id.Data1, id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3],
                  id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
    supported.insert(text);
  }
  EXPECT_EQ(supported, expected);
}

TEST(ManifestTest, IsLongPathAware) {
  const ActivationContext context;
  EXPECT_EQ(
      context.Setting(L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"longPathAware"),
      L"true");
}

// The version resource as GetFileVersionInfoW gives it.
class VersionResourceTest : public ::testing::Test {
 protected:
  VersionResourceTest() {
    const DWORD size = ::GetFileVersionInfoSizeW(kExe.c_str(), nullptr);
    EXPECT_NE(size, 0u) << kExe << " has no version resource";
    data_.resize(size);
    if (size != 0 && !::GetFileVersionInfoW(kExe.c_str(), 0, size, data_.data())) {
      ADD_FAILURE() << "GetFileVersionInfoW: " << ::GetLastError();
      data_.clear();
    }
  }

  // The value at `key` as VerQueryValueW gives it, and its size in bytes for a value that
  // is not text; nullptr when there is none.
  const void* Value(const std::wstring& key, UINT* size = nullptr) const {
    void* value = nullptr;
    UINT length = 0;
    if (data_.empty() || !::VerQueryValueW(data_.data(), key.c_str(), &value, &length)) {
      return nullptr;
    }
    if (size != nullptr) *size = length;
    return value;
  }

  // The text at `key` in the string block `block`; "(none)" when there is none.
  std::wstring Text(const std::wstring& block, const std::wstring& key) const {
    const void* value = Value(L"\\StringFileInfo\\" + block + L"\\" + key);
    return value == nullptr ? L"(none)" : static_cast<const wchar_t*>(value);
  }

  std::vector<char> data_;
  const ProjectVersion version_;
};

TEST_F(VersionResourceTest, FixedPartHoldsTheProjectVersion) {
  UINT size = 0;
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(Value(L"\\", &size));
  ASSERT_NE(fixed, nullptr);
  ASSERT_GE(size, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
  const DWORD high = MAKELONG(version_.minor, version_.major);
  const DWORD low = MAKELONG(0, version_.patch);
  EXPECT_EQ(fixed->dwFileVersionMS, high);
  EXPECT_EQ(fixed->dwFileVersionLS, low);
  EXPECT_EQ(fixed->dwProductVersionMS, high);
  EXPECT_EQ(fixed->dwProductVersionLS, low);
  EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u) << "a debug or pre-release build";
  EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST_F(VersionResourceTest, OffersRussianAndEnglish) {
  UINT size = 0;
  const auto* pairs = static_cast<const WORD*>(Value(L"\\VarFileInfo\\Translation", &size));
  ASSERT_NE(pairs, nullptr);
  // Language and code page (1200: UTF-16) of each string block.
  EXPECT_EQ(std::vector<WORD>(pairs, pairs + size / sizeof(WORD)),
            (std::vector<WORD>{0x0419, 1200, 0x0409, 1200}));
}

// One string block of the version resource.
struct Language {
  const char* name;
  const wchar_t* block;
  // Whether the description is written in Cyrillic letters rather than Latin ones.
  bool cyrillic;
};

void PrintTo(const Language& language, std::ostream* os) { *os << language.name; }

// The strings of one block.
class VersionStringsTest : public VersionResourceTest,
                           public ::testing::WithParamInterface<Language> {};

TEST_P(VersionStringsTest, NameTheProgramAndTheProjectVersion) {
  const std::wstring block = GetParam().block;
  EXPECT_EQ(Text(block, L"ProductName"), L"datafix");
  EXPECT_EQ(Text(block, L"InternalName"), L"datafix");
  EXPECT_EQ(Text(block, L"OriginalFilename"), L"datafix.exe");
  EXPECT_EQ(Text(block, L"FileVersion"), version_.text);
  EXPECT_EQ(Text(block, L"ProductVersion"), version_.text);
  // No company or person is named.
  EXPECT_EQ(Text(block, L"CompanyName"), L"(none)");
  EXPECT_EQ(Text(block, L"LegalCopyright"), L"(none)");
}

// A resource compiler that reads the source in the wrong code page gives Latin-1 or
// question marks where Cyrillic letters belong.
TEST_P(VersionStringsTest, DescriptionIsInItsLanguage) {
  const std::wstring description = Text(GetParam().block, L"FileDescription");
  ASSERT_NE(description, L"(none)");
  const auto cyrillic = [](wchar_t c) { return c >= 0x0400 && c <= 0x04FF; };
  const auto printable_ascii = [](wchar_t c) { return c >= 0x20 && c < 0x7F && c != L'?'; };
  EXPECT_TRUE(std::all_of(description.begin(), description.end(), [&](wchar_t c) {
    return printable_ascii(c) || (GetParam().cyrillic && cyrillic(c));
  }));
  EXPECT_EQ(std::any_of(description.begin(), description.end(), cyrillic), GetParam().cyrillic);
}

INSTANTIATE_TEST_SUITE_P(Blocks, VersionStringsTest,
                         ::testing::Values(Language{"Russian", L"041904B0", true},
                                           Language{"English", L"040904B0", false}),
                         [](const ::testing::TestParamInfo<Language>& param) {
                           return param.param.name;
                         });

}  // namespace
}  // namespace datafix
