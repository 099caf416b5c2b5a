#include "vcl/Forms.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QFontDatabase>
#include <QIcon>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>

#include "rtl/CodePage.h"
#include "rtl/SysUtils.h"
#include "rtl/TestHook.h"
#include "vcl/FormReader.h"
#include "vcl/QtBridge.h"

TApplication* Application = nullptr;

namespace {

TTestHook<int(const TMessageBoxRequest&)> g_messageBoxHook;

constexpr QEvent::Type kQuitEvent = static_cast<QEvent::Type>(QEvent::User + 101);

} // namespace

void SetMessageBoxHook(std::function<int(const TMessageBoxRequest&)> hook) {
    g_messageBoxHook.Set(std::move(hook));
}

void DispatchEvent(const std::function<void()>& call) {
    try {
        call();
    } catch (const Exception& e) {
        if (Application)
            Application->HandleException(e);
    } catch (...) {
        const Exception e(u"");
        if (Application)
            Application->HandleException(e);
    }
}

// ---- TCustomForm ----------------------------------------------------------------------------------

TCustomForm::TCustomForm(TComponent* owner) : TWinControl(owner, new QWidget(nullptr, Qt::Window)) {
    Widget()->setAttribute(Qt::WA_DeleteOnClose, false);
    SetTabStop(false);
    Widget()->setFocusPolicy(Qt::NoFocus);
}

TCustomForm::~TCustomForm() = default;

void TCustomForm::ReadForm(const std::string& className, const TPublishedTable& published) {
    std::string resourceName = className;
    std::transform(resourceName.begin(), resourceName.end(), resourceName.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    std::string text;
    if (!FindResourceData(resourceName, text))
        throw EResNotFound(Utf8ToUtf16("Resource " + resourceName + " not found"));
    const TDfmObject description = ParseFormDescription(text);
    if (description.className != className)
        throw EParserError(Utf8ToUtf16("Line " + std::to_string(description.line) + ": the description is of class " +
                                       description.className + ", not " + className));
    SetName(Utf8ToUtf16(description.name));
    ReadComponents(this, description, published);
}

bool TCustomForm::SetProperty(const std::string& name, const TDfmValue& v) {
    if (name == "ClientWidth")
        SetClientWidth(static_cast<int>(v.AsInteger()));
    else if (name == "ClientHeight")
        SetClientHeight(static_cast<int>(v.AsInteger()));
    else if (name == "Constraints.MinWidth") {
        m_minWidth = static_cast<int>(v.AsInteger());
        ApplyConstraints();
    } else if (name == "Constraints.MinHeight") {
        m_minHeight = static_cast<int>(v.AsInteger());
        ApplyConstraints();
    } else if (name == "Position") {
        m_position = IdentValue<TPosition>(v,
                                           {{"poScreenCenter", poScreenCenter},
                                            {"poDesigned", poDesigned},
                                            {"poDefault", poDefault},
                                            {"poMainFormCenter", poMainFormCenter}},
                                           "position");
    } else if (name == "PixelsPerInch" || name == "TextHeight") {
        v.AsInteger(); // the design resolution; sizes are used as pixels
    } else if (name == "OldCreateOrder") {
        v.AsBoolean();
    } else if (name == "Left" || name == "Top") {
        // The position on the screen comes from Position.
        v.AsInteger();
    } else {
        return TWinControl::SetProperty(name, v);
    }
    return true;
}

bool TCustomForm::SetEventNotify(const std::string& name, TNotifyEvent handler) {
    if (name == "OnShow") {
        OnShow = std::move(handler);
        return true;
    }
    return TWinControl::SetEventNotify(name, std::move(handler));
}

void TCustomForm::SetClientWidth(int width) {
    SetBounds(Left(), Top(), width, Height());
}

void TCustomForm::SetClientHeight(int height) {
    SetBounds(Left(), Top(), Width(), height);
}

void TCustomForm::SetTextValue(const UnicodeString& text) {
    m_text = text;
    Widget()->setWindowTitle(ToQString(text));
}

// The size constraints were set on the platform the forms were designed for, where the frame and
// title bar take 16 pixels of the width and 39 of the height. Less that frame they bound the client
// area, so the window keeps its designed client area whatever frame the window manager draws.
// They are set as soon as they are read: the window manager finds them in the size hints before
// the window maps.
void TCustomForm::ApplyConstraints() {
    constexpr int kDesignFrameWidth = 16, kDesignFrameHeight = 39;
    Widget()->setMinimumSize(std::max(0, m_minWidth - kDesignFrameWidth),
                             std::max(0, m_minHeight - kDesignFrameHeight));
}

void TCustomForm::SetUpTabOrder() {
    m_tabChain.clear();
    std::function<void(TWinControl*)> collect = [&](TWinControl* container) {
        std::vector<TWinControl*> children;
        for (int i = 0; i < container->ControlCount(); ++i)
            if (auto* wc = dynamic_cast<TWinControl*>(container->Controls(i)))
                children.push_back(wc);
        std::stable_sort(children.begin(), children.end(),
                         [](TWinControl* a, TWinControl* b) { return a->TabOrder() < b->TabOrder(); });
        for (TWinControl* c : children) {
            if (c->TabStop())
                m_tabChain.push_back(c);
            collect(c);
        }
    };
    collect(this);
    for (std::size_t i = 1; i < m_tabChain.size(); ++i)
        QWidget::setTabOrder(m_tabChain[i - 1]->Widget(), m_tabChain[i]->Widget());
}

void TCustomForm::Loaded() {
    SetUpTabOrder();
}

void TCustomForm::Show() {
    QWidget* w = Widget();
    if (w->isVisible())
        return;
    if (OnShow)
        DispatchEvent([&] { OnShow(this); });
    if (!m_shownOnce && m_position == poScreenCenter) {
        // No frame is known yet: this centres the client area, and the frame follows once framed.
        CentreOnScreen();
        m_frameCentrePending = true;
    }
    w->show();
    if (!m_shownOnce && !m_tabChain.empty()) {
        w->activateWindow();
        m_tabChain.front()->SetFocus();
    }
    m_shownOnce = true;
}

void TCustomForm::CentreOnScreen() {
    QWidget* w = Widget();
    QScreen* screen = w->screen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const QSize frame = w->frameGeometry().size();
    // A top-level window's move places its frame.
    w->move(area.x() + (area.width() - frame.width()) / 2, area.y() + (area.height() - frame.height()) / 2);
}

void TCustomForm::Close() {
    // Forms have no close-query event here: a close is never refused.
    if (Application && Application->MainForm() == this)
        Application->Terminate();
    else
        Widget()->hide();
}

bool TCustomForm::WidgetEvent(QEvent* event) {
    switch (event->type()) {
    case QEvent::Close:
        // The close box takes the same road as Close(): the window stays until the loop ends.
        event->ignore();
        DispatchEvent([&] { Close(); });
        return true;
    case QEvent::Move:
        // The frame's size is known only once the window manager has framed the mapped window;
        // its first move after that is the moment to centre the whole window, once.
        if (m_frameCentrePending && Widget()->frameGeometry().size() != Widget()->size()) {
            m_frameCentrePending = false;
            QTimer::singleShot(0, Widget(), [this] { CentreOnScreen(); });
        }
        break;
    case QEvent::WindowActivate:
        // A window manager frames a window before it maps and activates it. A frame that shows
        // up only after that (a window manager started later, a move by the user) is no longer
        // the first placement, and the window is not taken away from where it is.
        m_frameCentrePending = false;
        break;
    default:
        break;
    }
    return TWinControl::WidgetEvent(event);
}

// ---- TApplication -----------------------------------------------------------------------------------

class TApplicationQuitPoster : public QObject {
public:
    explicit TApplicationQuitPoster(TApplication* app) : m_app(app) {}
    bool event(QEvent* e) override {
        if (e->type() == kQuitEvent) {
            m_app->QuitReceived();
            return true;
        }
        return QObject::event(e);
    }

private:
    TApplication* m_app;
};

// While a handler processes messages, windows are repainted at most once a frame: a run that logs
// a line after each downloaded file and processes messages would otherwise spend most of its time
// redrawing the log. A repaint that comes too soon is posted again for the end of the frame, so the
// window always shows the latest state; input and every other message go through at once.
class TPaintThrottle : public QObject {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kFrame{16};
    int depth = 0;

    bool eventFilter(QObject* receiver, QEvent* event) override {
        if (depth == 0 || event->type() != QEvent::UpdateRequest || !receiver->isWidgetType())
            return false;
        const Clock::time_point now = Clock::now();
        if (now - m_lastPaint >= kFrame) {
            m_lastPaint = now;
            return false;
        }
        if (m_deferred.insert(receiver).second) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kFrame - (now - m_lastPaint));
            QPointer<QObject> target(receiver);
            QTimer::singleShot(std::max<qint64>(1, wait.count()), this, [this, target, receiver] {
                m_deferred.erase(receiver);
                if (target)
                    QCoreApplication::postEvent(target, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
            });
        }
        return true;
    }

private:
    Clock::time_point m_lastPaint{};
    std::set<QObject*> m_deferred;
};

struct TApplication::Impl {
    std::unique_ptr<TApplicationQuitPoster> poster;
    std::unique_ptr<TPaintThrottle> throttle;
    QPointer<QEventLoop> loop;
};

namespace {

// Fonts that the window's descriptions name (Tahoma, MS Sans Serif) come with Wine's font package
// on Linux, outside fontconfig's folders; the application registers those two itself. Wine's bold
// Tahoma draws thinner than its regular face at small sizes, so bold is made from the regular one.
void RegisterPlatformFonts() {
    static std::once_flag once;
    std::call_once(once, [] {
        const QDir folder(QStringLiteral("/usr/share/wine/fonts"));
        for (const char* name : {"tahoma.ttf", "ms_sans_serif.ttf"})
            QFontDatabase::addApplicationFont(folder.filePath(QString::fromLatin1(name)));
    });
}

} // namespace

TApplication::TApplication(TComponent* owner) : TComponent(owner), m_impl(std::make_unique<Impl>()) {
    RegisterPlatformFonts();
    m_impl->poster = std::make_unique<TApplicationQuitPoster>(this);
    m_impl->throttle = std::make_unique<TPaintThrottle>();
    QCoreApplication::instance()->installEventFilter(m_impl->throttle.get());
    m_title = FromQString(QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
}

TApplication::~TApplication() {
    DestroyComponents();
    if (Application == this)
        Application = nullptr;
}

namespace {

// The icon resource is a Windows icon file of 32-bit images; read here rather than through Qt's
// image plugins, which cost start-up time.
QIcon IconFromIconFile(const std::string& data) {
    auto u16 = [&](std::size_t at) {
        return at + 2 <= data.size() ? static_cast<unsigned>(static_cast<unsigned char>(data[at]) |
                                                             static_cast<unsigned char>(data[at + 1]) << 8)
                                     : 0u;
    };
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    QIcon icon;
    if (u16(0) != 0 || u16(2) != 1)
        return icon;
    const unsigned count = u16(4);
    for (unsigned i = 0; i < count; ++i) {
        const std::size_t entry = 6 + 16 * static_cast<std::size_t>(i);
        const std::size_t size = u32(entry + 8), offset = u32(entry + 12);
        if (offset + 40 > data.size() || size > data.size() - offset)
            continue;
        const int width = static_cast<int>(u32(offset + 4));
        const int height = static_cast<int>(u32(offset + 8)) / 2;
        if (u16(offset + 14) != 32 || width <= 0 || width > 256 || height != width)
            continue;
        const std::size_t pixels = offset + u32(offset);
        if (pixels + static_cast<std::size_t>(width) * height * 4 > offset + size)
            continue;
        QImage image(width, height, QImage::Format_ARGB32);
        for (int y = 0; y < height; ++y) {
            // Rows are stored bottom-up, each pixel as B, G, R, A.
            const char* row = data.data() + pixels + static_cast<std::size_t>(height - 1 - y) * width * 4;
            std::memcpy(image.scanLine(y), row, static_cast<std::size_t>(width) * 4);
        }
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

} // namespace

void TApplication::Initialize() {
    std::string data;
    if (!FindResourceData("MAINICON", data))
        return;
    const QIcon icon = IconFromIconFile(data);
    if (!icon.isNull())
        QApplication::setWindowIcon(icon);
}

void TApplication::FormCreated(TCustomForm* form) {
    if (!m_mainForm)
        m_mainForm = form;
}

void TApplication::Run() {
    if (!m_mainForm)
        return;
    m_mainForm->Show();
    if (m_terminated)
        return;
    QEventLoop loop;
    m_impl->loop = &loop;
    loop.exec();
    m_impl->loop = nullptr;
}

void TApplication::ProcessMessages() {
    ++m_impl->throttle->depth;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    --m_impl->throttle->depth;
}

void TApplication::Terminate() {
    QCoreApplication::postEvent(m_impl->poster.get(), new QEvent(kQuitEvent));
}

void TApplication::QuitReceived() {
    m_terminated = true;
    if (m_impl->loop)
        m_impl->loop->exit(0);
}

void TApplication::HandleException(const Exception& e) {
    ShowException(&e);
}

void TApplication::ShowException(const Exception* e) {
    TMessageBoxRequest request{e ? e->Message() : UnicodeString(), m_title, true};
    if (const std::function<int(const TMessageBoxRequest&)> hook = g_messageBoxHook.Get()) {
        hook(request);
        return;
    }
    QMessageBox box(QMessageBox::Critical, ToQString(request.caption), ToQString(request.text), QMessageBox::Ok,
                    QApplication::activeWindow());
    box.exec();
}
