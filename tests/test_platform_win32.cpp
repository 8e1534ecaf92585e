// What only the Windows build has: final components after either separator,
// files opened by the exact UTF-16 name the command line gave, and the
// environment read as UTF-16.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "commands/import_source.hpp"
#include "core/validators.hpp"
#include "platform/environment.hpp"
#include "platform/upload_file.hpp"
#include "platform/wtf8.hpp"
#include "support/import_files.hpp"

namespace astrovane {
namespace {

std::string wtf8(const std::wstring& wide) {
  return wtf8_from_utf16(std::u16string(wide.begin(), wide.end()));
}

TEST(WindowsPlatform, FinalComponentFollowsEitherSeparator) {
  struct Case {
    const char* path;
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
  ASSERT_FALSE(dir.path().empty());
  // A name that is valid Unicode and one with an unpaired surrogate, which
  // Windows file systems allow.
  const std::wstring names[] = {L"b\u00fccher.sql", std::wstring(L"x") + wchar_t(0xD800) + L".sql"};
  for (const std::wstring& name : names) {
    const std::wstring wide_path = dir.path().wstring() + L"\\" + name;
    HANDLE handle = CreateFileW(wide_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    // wine keeps names as UTF-8 on the host and cannot store a lone surrogate.
    if (handle == INVALID_HANDLE_VALUE && &name != &names[0]) continue;
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(handle, "select 1;\n", 10, &written, nullptr);
    CloseHandle(handle);

    for (const char* separator : {"\\", "/"}) {
      const std::string path = wtf8(dir.path().wstring()) + separator + wtf8(name);
      auto file = UploadFile::open(path);
      ASSERT_TRUE(file) << path;
      char buffer[16];
      EXPECT_EQ(file->read(buffer, sizeof buffer), 10u);
    }
  }
  // The import judges the name: the first is taken, the second is not UTF-8.
  const std::string base = wtf8(dir.path().wstring()) + "\\";
  EXPECT_TRUE(source(base + wtf8(names[0]), std::nullopt));
  auto refused = source(base + wtf8(names[1]), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Code::Argument);
}

TEST(WindowsPlatform, EnvironmentIsReadAsUtf16) {
  const wchar_t* name = L"ASTROVANE_TEST_VARIABLE";
  struct Case {
    std::wstring value;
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
  SetEnvironmentVariableW(name, nullptr);
  EXPECT_FALSE(environment_variable("ASTROVANE_TEST_VARIABLE"));
}

}  // namespace
}  // namespace astrovane
