// The built installer's window as the X server shows it, on a bare X server and under a real
// window manager (openbox, with its stock configuration): the size it opens with, its place on the
// screen, its smallest size and the colour of the log's text area. Everything is read through X
// with the X tools, not through Qt.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "InstallerFixture.h"

namespace {

namespace fs = std::filesystem;
using e2e::Seconds;

constexpr int kScreenWidth = 1280, kScreenHeight = 1024; // the test's X server

enum class Desk { BareServer, Openbox };

std::string DeskName(Desk desk) {
    return desk == Desk::BareServer ? "BareServer" : "Openbox";
}
void PrintTo(Desk desk, std::ostream* out) {
    *out << DeskName(desk);
}

std::string Describe(const e2e::WindowGeometry& g) {
    return std::to_string(g.width) + "x" + std::to_string(g.height) + "+" + std::to_string(g.x) + "+" +
           std::to_string(g.y);
}

std::string Hex(std::uint32_t rgb) {
    char text[16];
    std::snprintf(text, sizeof text, "#%06x", rgb);
    return text;
}

// openbox on the test's display, with the configuration of the system (XDG_CONFIG_HOME points to
// an empty folder), without a session manager; stopped when the test ends.
class Openbox {
public:
    Openbox(e2e::Environment env, const fs::path& folder) {
        fs::create_directories(folder / "config");
        fs::create_directories(folder / "cache");
        env["XDG_CONFIG_HOME"] = (folder / "config").string();
        env["XDG_CACHE_HOME"] = (folder / "cache").string();
        m_process = std::make_unique<e2e::ChildProcess>(e2e::FindProgram("openbox"),
                                                        std::vector<std::string>{"--sm-disable"}, env, folder);
    }
    // Until the window manager has taken the screen; false when it died or did not in time.
    bool WaitUntilManaging() {
        return e2e::WaitUntil([&] { return !m_process->Running() || e2e::WindowManagerRuns(); }, Seconds(30)) &&
               m_process->Running();
    }
    std::string Output() const { return m_process->Stderr(); }

private:
    std::unique_ptr<e2e::ChildProcess> m_process;
};

class WindowEndToEnd : public e2e::InstallerTest, public ::testing::WithParamInterface<Desk> {
protected:
    void SetUp() override {
        // A server of its own for each test: a window manager leaves its marks on the root window.
        m_x = std::make_unique<e2e::XServer>();
        setenv("DISPLAY", m_x->Display().c_str(), 1);
        m_display = m_x->Display();
        if (GetParam() == Desk::Openbox) {
            m_wm = std::make_unique<Openbox>(e2e::DesktopEnvironment(m_display), m_work.Path() / "openbox");
            ASSERT_TRUE(m_wm->WaitUntilManaging()) << "openbox did not take the screen:\n" << m_wm->Output();
        }
        ASSERT_NO_FATAL_FAILURE(StartInstaller());
    }

    void TearDown() override {
        m_program.reset();
        m_wm.reset();
        m_x.reset();
    }

    // The window's frame on the screen: the client area and the frame the window manager drew
    // around it (none on a bare server).
    struct Placement {
        e2e::WindowGeometry client;
        std::optional<e2e::FrameExtents> extents;
        e2e::WindowGeometry Frame() const {
            const e2e::FrameExtents f = extents.value_or(e2e::FrameExtents{});
            return {client.x - f.left, client.y - f.top, client.width + f.left + f.right,
                    client.height + f.top + f.bottom};
        }
    };
    std::optional<Placement> Place() const {
        const auto client = e2e::ClientArea(m_window);
        if (!client)
            return std::nullopt;
        return Placement{*client, e2e::GetFrameExtents(m_window)};
    }

    // Within a pixel of the middle of the screen, for odd halves.
    static bool Centred(const e2e::WindowGeometry& frame) {
        return std::abs(2 * frame.x + frame.width - kScreenWidth) <= 2 &&
               std::abs(2 * frame.y + frame.height - kScreenHeight) <= 2;
    }

    // The window manager frames the window after it maps, and the window then centres its frame
    // once: waits for that and returns the final placement, or the last one read when it did not
    // settle in time (false in `settled`).
    std::optional<Placement> WaitUntilPlaced(bool& settled) const {
        std::optional<Placement> place;
        settled = e2e::WaitUntil(
            [&] {
                place = Place();
                const bool framed = GetParam() == Desk::BareServer || (place && place->extents);
                return place && framed && Centred(place->Frame());
            },
            Seconds(15));
        return place;
    }

    std::unique_ptr<e2e::XServer> m_x;
    std::unique_ptr<Openbox> m_wm;
};

TEST_P(WindowEndToEnd, OpensAtTheDesignedClientAreaCentredOnTheScreen) {
    bool settled = false;
    const std::optional<Placement> place = WaitUntilPlaced(settled);
    ASSERT_TRUE(place) << "xwininfo could not read the window";
    SCOPED_TRACE("client " + Describe(place->client) + ", frame " + Describe(place->Frame()));
    EXPECT_EQ(place->client.width, kClientWidth);
    EXPECT_EQ(place->client.height, kClientHeight);
    EXPECT_TRUE(settled) << "the window is not centred on the " << kScreenWidth << "x" << kScreenHeight << " screen";
    if (GetParam() == Desk::Openbox) {
        ASSERT_TRUE(place->extents) << "the window manager set no _NET_FRAME_EXTENTS";
        EXPECT_GT(place->extents->top, 0) << "the window has no title bar";
    } else {
        EXPECT_FALSE(place->extents);
    }
    EXPECT_TRUE(m_program->Running());
}

TEST_P(WindowEndToEnd, TheLogsEmptyAreaIsWhite) {
    // Points of the memo (client area 0,57 to 644,322) that the information text leaves empty: a
    // column right of its longest line, left of the vertical scroll bar, and a row below its last
    // line, above the horizontal scroll bar.
    std::vector<std::pair<int, int>> points;
    for (int y = 64; y <= 296; y += 8)
        points.emplace_back(600, y);
    for (int x = 8; x <= 600; x += 32)
        points.emplace_back(x, 296);
    std::optional<e2e::WindowImage> image;
    std::vector<std::string> otherColours;
    e2e::WaitUntil(
        [&] {
            image = e2e::CaptureWindow(m_window);
            if (!image)
                return false;
            otherColours.clear();
            for (auto [x, y] : points)
                if (image->Pixel(x, y) != 0xFFFFFF)
                    otherColours.push_back(std::to_string(x) + "," + std::to_string(y) + ": " +
                                           Hex(image->Pixel(x, y)));
            return otherColours.empty();
        },
        Seconds(15));
    ASSERT_TRUE(image) << "xwd could not read the window";
    ASSERT_EQ(image->width, kClientWidth);
    ASSERT_EQ(image->height, kClientHeight);
    EXPECT_EQ(otherColours, std::vector<std::string>{}) << "of " << points.size() << " points";
    // The panel's face, between the site label and the check box, is not white: the points above
    // tell the memo's colour from the window's.
    EXPECT_NE(Hex(image->Pixel(300, 48)), "#ffffff");
}

INSTANTIATE_TEST_SUITE_P(Desks, WindowEndToEnd, ::testing::Values(Desk::BareServer, Desk::Openbox),
                         [](const ::testing::TestParamInfo<Desk>& info) { return DeskName(info.param); });

// Only a window manager enforces the size hints: a request through X to make the window smaller
// than its designed client area ends at that area.
class WindowUnderAWindowManager : public WindowEndToEnd {};

TEST_P(WindowUnderAWindowManager, CannotBeMadeSmallerThanItsDesignedClientArea) {
    // The window's own centring, once framed, moves it with the size it knows: a request made
    // before that may be undone by it. The requests below wait until the window has its place.
    bool settled = false;
    ASSERT_TRUE(WaitUntilPlaced(settled) && settled) << "the window did not take its place on the screen";
    // A size the window may take first, so that the effect of the second request shows as a change.
    ASSERT_TRUE(e2e::RunCommand({"xdotool", "windowsize", m_window, "800", "500"}).Ok());
    std::optional<e2e::WindowGeometry> client;
    ASSERT_TRUE(e2e::WaitUntil(
        [&] {
            client = e2e::ClientArea(m_window);
            return client && client->width == 800 && client->height == 500;
        },
        Seconds(15)))
        << "the window did not grow to 800x500";

    ASSERT_TRUE(e2e::RunCommand({"xdotool", "windowsize", m_window, "300", "200"}).Ok());
    const bool changed = e2e::WaitUntil(
        [&] {
            client = e2e::ClientArea(m_window);
            return client && (client->width != 800 || client->height != 500);
        },
        Seconds(15));
    ASSERT_TRUE(client);
    EXPECT_TRUE(changed) << "the window kept 800x500";
    EXPECT_EQ(client->width, kClientWidth);
    EXPECT_EQ(client->height, kClientHeight);
    EXPECT_TRUE(m_program->Running());
}

INSTANTIATE_TEST_SUITE_P(Desks, WindowUnderAWindowManager, ::testing::Values(Desk::Openbox),
                         [](const ::testing::TestParamInfo<Desk>& info) { return DeskName(info.param); });

} // namespace
