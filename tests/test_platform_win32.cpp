// What only the Windows build has: final components after either separator,
// files opened by the exact UTF-16 name the command line gave through the
// extended-length form of their path, the environment read as UTF-16, and
// the executable's manifest and version information.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "commands/import_source.hpp"
#include "core/validators.hpp"
#include "platform/environment.hpp"
#include "platform/upload_file.hpp"
#include "platform/upload_file_win32.hpp"
#include "platform/wtf8.hpp"
#include "support/import_files.hpp"

namespace astrovane {
namespace {

// wchar_t is 16 bits wide on Windows, so each unit is copied unchanged and an unpaired surrogate
// reaches the conversion intact.
std::string wtf8(const std::wstring& wide) {
  return wtf8_from_utf16(std::u16string(wide.begin(), wide.end()));
}

TEST(WindowsPlatform, FinalComponentFollowsEitherSeparator) {
  struct Case {
    const char* path;
    // Empty when the path ends in a root, a bare drive or "..", none of which names a file. A
    // trailing "\.\" is passed over instead, so the name before it still counts.
    std::optional<std::string_view> name;
  };
  const Case cases[] = {
      {"C:\\dumps\\orders.sql", "orders.sql"},
      {"C:/dumps/orders.sql", "orders.sql"},
      {"dumps\\a/b\\orders.sql\\.\\", "orders.sql"},
      {"C:orders.sql", "orders.sql"},
      {"\\\\server\\share\\orders.sql", "orders.sql"},
      {"C:\\", std::nullopt},
      {"C:", std::nullopt},
      {"dumps\\..", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(final_component(c.path), c.name) << c.path;
}

TEST(WindowsPlatform, FilesOpenByTheExactUtf16Name) {
  test::TempDir dir;
  // With an empty path the names below would become files at the root of the current drive.
  ASSERT_FALSE(dir.path().empty());
  // A name that is valid Unicode and one with an unpaired surrogate, which
  // Windows file systems allow.
  const std::wstring names[] = {L"b\u00fccher.sql", std::wstring(L"x") + wchar_t(0xD800) + L".sql"};
  // Taken by reference, because the skip below recognises the first name by its address.
  for (const std::wstring& name : names) {
    const std::wstring wide_path = dir.path().wstring() + L"\\" + name;
    HANDLE handle = CreateFileW(wide_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    // wine keeps names as UTF-8 on the host and cannot store a lone surrogate.
    if (handle == INVALID_HANDLE_VALUE && &name != &names[0]) continue;
    // Only the first name can fail here, since a failure of the second has already been skipped.
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(handle, "select 1;\n", 10, &written, nullptr);
    // The handle shares access with nobody, so the file cannot be opened again until it is closed.
    CloseHandle(handle);

    for (const char* separator : {"\\", "/"}) {
      // The unpaired surrogate D800 becomes the three bytes ED A0 80, which open() must turn back
      // into the same UTF-16 unit to find the file.
      const std::string path = wtf8(dir.path().wstring()) + separator + wtf8(name);
      auto file = UploadFile::open(path);
      ASSERT_TRUE(file) << path;
      char buffer[16];
      // The buffer has room for 16 bytes, but the file holds only the 10 written above.
      EXPECT_EQ(file->read(buffer, sizeof buffer), 10u);
    }
  }
  // The import judges the name: the first is taken, the second is not UTF-8.
  const std::string base = wtf8(dir.path().wstring()) + "\\";
  EXPECT_TRUE(source(base + wtf8(names[0]), std::nullopt));
  // This runs even if the second file could not be created, and expects the same error code then.
  auto refused = source(base + wtf8(names[1]), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Code::Argument);
}

TEST(WindowsPlatform, PathsTakeTheExtendedLengthForm) {
  wchar_t current[4096];
  const DWORD current_length = GetCurrentDirectoryW(4096, current);
  ASSERT_GT(current_length, 0u);
  // If the buffer is too small, the call returns the size it needs, so 4096 or more would mean the
  // path was not stored.
  ASSERT_LT(current_length, 4096u);
  std::wstring here(current, current_length);
  if (here.back() != L'\\') here += L'\\';
  // 3 + 296 + 11 = 310 characters, beyond the classic Windows limit of 260.
  const std::wstring deep = L"C:\\" + std::wstring(296, L'd') + L"\\orders.sql";
  ASSERT_GT(deep.size(), 300u);

  struct Case {
    std::wstring path;
    std::wstring expected;
  };
  // Since the prefix turns off Windows' own path clean-up, slashes, "." and ".." must be resolved
  // before it is added: C:/dumps/./old/../orders.sql becomes C:\dumps\orders.sql first. A share
  // trades its two leading separators for the UNC prefix.
  const Case cases[] = {
      {L"C:\\dumps\\orders.sql", L"\\\\?\\C:\\dumps\\orders.sql"},
      {L"C:/dumps/./old/../orders.sql", L"\\\\?\\C:\\dumps\\orders.sql"},
      {L"orders.sql", L"\\\\?\\" + here + L"orders.sql"},
      {L"\\\\server\\share\\dumps\\orders.sql", L"\\\\?\\UNC\\server\\share\\dumps\\orders.sql"},
      {L"//server/share/orders.sql", L"\\\\?\\UNC\\server\\share\\orders.sql"},
      // Already in the form: left exactly as it is, ".." included.
      {L"\\\\?\\C:\\dumps\\..\\orders.sql", L"\\\\?\\C:\\dumps\\..\\orders.sql"},
      {L"\\\\?\\UNC\\server\\share\\orders.sql", L"\\\\?\\UNC\\server\\share\\orders.sql"},
      {deep, L"\\\\?\\" + deep},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extended_length_path(c.path), c.expected) << wtf8(c.path);
  }
}

TEST(WindowsPlatform, EnvironmentIsReadAsUtf16) {
  const wchar_t* name = L"ASTROVANE_TEST_VARIABLE";
  struct Case {
    std::wstring value;
    // False for the unpaired surrogate, whose bytes ED B0 80 are not allowed in UTF-8. The value
    // must still be returned, leaving its refusal to the caller.
    bool valid_utf8;
  };
  const Case cases[] = {
      {L"plain", true},
      {L"b\u00fccher \u20ac", true},
      {std::wstring(L"avm_") + wchar_t(0xDC00), false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(SetEnvironmentVariableW(name, c.value.c_str()));
    const auto value = environment_variable("ASTROVANE_TEST_VARIABLE");
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, wtf8(c.value));
    EXPECT_EQ(is_utf8(*value), c.valid_utf8);
  }
  // A null value removes the variable, which must then read as absent.
  SetEnvironmentVariableW(name, nullptr);
  EXPECT_FALSE(environment_variable("ASTROVANE_TEST_VARIABLE"));
}

// The client built beside this test program.
std::wstring client_executable() {
  std::wstring self(32768, L'\0');
  // The call returns the length without the terminator, so resizing cuts off the unused rest of
  // the buffer.
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return self.substr(0, self.find_last_of(L"\\/") + 1) + L"astrovane.exe";
}

std::wstring version_string(const std::vector<char>& info, const wchar_t* name) {
  void* value = nullptr;
  UINT length = 0;
  // The hexadecimal digits select a string table by language and code page; strings stored under
  // another table would not be found.
  const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  if (!VerQueryValueW(info.data(), key.c_str(), &value, &length) || length == 0) return {};
  // The length counts the terminating null, hence the minus one; the check above keeps a length of
  // 0 from wrapping around. The result is a copy, as the value points into info.
  return std::wstring(static_cast<const wchar_t*>(value), length - 1);
}

// Read through the calls Explorer and installers use.
TEST(WindowsResources, VersionInformationNamesTheRelease) {
  const std::wstring exe = client_executable();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u) << wtf8(exe);
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));

  void* value = nullptr;
  UINT length = 0;
  // The root block holds the fixed numeric version. The pointer leads into info, which must
  // outlive it.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", &value, &length));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  for (const DWORD* version : {&fixed->dwFileVersionMS, &fixed->dwProductVersionMS}) {
    // In VS_FIXEDFILEINFO each MS member is directly followed by its LS member, so index 1 reads
    // the lower half of the same version.
    const DWORD least = version[1];
    // Each half packs two 16-bit numbers: 1.2.3 is stored as 00010002 and 00030000, and the last
    // number must be 0.
    const std::string text = std::to_string(HIWORD(version[0])) + "." +
                             std::to_string(LOWORD(version[0])) + "." +
                             std::to_string(HIWORD(least));
    EXPECT_EQ(text, ASTROVANE_VERSION);
    EXPECT_EQ(LOWORD(least), 0);
  }
  const std::string ascii = ASTROVANE_VERSION;
  // Widening character by character is correct only while the version is plain ASCII.
  const std::wstring version(ascii.begin(), ascii.end());
  EXPECT_EQ(version_string(info, L"FileVersion"), version);
  EXPECT_EQ(version_string(info, L"ProductVersion"), version);
  EXPECT_EQ(version_string(info, L"ProductName"), L"astrovane");
  EXPECT_EQ(version_string(info, L"OriginalFilename"), L"astrovane.exe");
  EXPECT_FALSE(version_string(info, L"FileDescription").empty());
  EXPECT_FALSE(version_string(info, L"LegalCopyright").empty());
}

TEST(WindowsResources, ManifestRunsAsInvokerOnWindows10WithLongPaths) {
  const std::wstring exe = client_executable();
  // Loaded as data only, so none of the client's code runs in the test process.
  const HMODULE image = LoadLibraryExW(exe.c_str(), nullptr,
                                       LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(image, nullptr) << wtf8(exe);
  // The one manifest a process reads: resource 1 of type RT_MANIFEST.
  const HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr);
  const HGLOBAL loaded = LoadResource(image, found);
  // The resource is not null-terminated, so its size is passed. The text is copied because the
  // pointer is no longer valid after FreeLibrary.
  const std::string manifest(static_cast<const char*>(LockResource(loaded)),
                             SizeofResource(image, found));
  FreeLibrary(image);
  // These are matched literally, so spacing and quoting in the manifest matter. The last part
  // starts at ">" so that the opening tag may carry attributes.
  for (const char* part :
       {"level=\"asInvoker\"", "uiAccess=\"false\"",
        "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>", ">true</longPathAware>"}) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace astrovane
