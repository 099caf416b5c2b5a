// Real files for the tests: a fresh folder under the system's temporary folder, mapped to a drive.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "rtl/NativePath.h"

using testsupport::ScopedCurrentFolder;
using testsupport::UmaskScope;

class TempFolder {
public:
    const std::string& Path() const { return m_path; }
    // relative uses "/" and UTF-8, as on disk.
    std::string Native(const std::string& relative) const { return m_path + "/" + relative; }

    void WriteFile(const std::string& relative, const std::string& bytes) const {
        testsupport::WriteFileBytes(Native(relative), bytes);
    }
    std::string ReadFile(const std::string& relative) const {
        if (!std::filesystem::is_regular_file(Native(relative)))
            throw std::runtime_error("cannot read " + relative);
        return testsupport::ReadFileBytes(Native(relative));
    }
    void MakeFolder(const std::string& relative) const { std::filesystem::create_directories(Native(relative)); }
    void MakeLink(const std::string& relative, const std::string& target) const {
        std::filesystem::create_symlink(target, Native(relative));
    }
    bool Exists(const std::string& relative) const {
        struct stat st {};
        return lstat(Native(relative).c_str(), &st) == 0;
    }
    // The names in a folder of the fixture, sorted.
    std::vector<std::string> List(const std::string& relative = "") const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(relative.empty() ? m_path : Native(relative)))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    testsupport::TempDir m_folder;
    std::string m_path = m_folder.Path().string();
};

// A fixture with a fresh temporary folder as drive C: and no drive D:.
class DriveFixture : public ::testing::Test {
protected:
    void SetUp() override {
        SetDriveMapping(u'C', m_folder.Path());
        SetDriveMapping(u'D', "");
    }
    void TearDown() override { ResetDriveMappings(); }
    const TempFolder& Folder() const { return m_folder; }

private:
    TempFolder m_folder;
};
