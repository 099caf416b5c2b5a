#include "vcl/Forms.h"

#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QEventLoop>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QIcon>
#include <QImageReader>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <mutex>

#include "vcl/QtBridge.h"

TApplication* Application = nullptr;

namespace {

std::mutex g_hookMutex;
std::function<int(const TMessageBoxRequest&)> g_messageBoxHook;

constexpr QEvent::Type kQuitEvent = static_cast<QEvent::Type>(QEvent::User + 101);

}  // namespace

void SetMessageBoxHook(std::function<int(const TMessageBoxRequest&)> hook) {
    std::lock_guard lock(g_hookMutex);
    g_messageBoxHook = std::move(hook);
}

void DispatchEvent(const std::function<void()>& call) {
    try {
        call();
    } catch (const Exception& e) {
        if (Application) Application->HandleException(e);
    } catch (...) {
        const Exception e(u"");
        if (Application) Application->HandleException(e);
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
    if (name == "ClientWidth") SetClientWidth(static_cast<int>(v.AsInteger()));
    else if (name == "ClientHeight") SetClientHeight(static_cast<int>(v.AsInteger()));
    else if (name == "Constraints.MinWidth") { m_minWidth = static_cast<int>(v.AsInteger()); ApplyConstraints(); }
    else if (name == "Constraints.MinHeight") { m_minHeight = static_cast<int>(v.AsInteger()); ApplyConstraints(); }
    else if (name == "Position") {
        const std::string& p = v.AsIdent();
        if (p == "poScreenCenter") m_position = poScreenCenter;
        else if (p == "poDesigned") m_position = poDesigned;
        else if (p == "poDefault") m_position = poDefault;
        else if (p == "poMainFormCenter") m_position = poMainFormCenter;
        else throw EParserError(u"unknown position " + Utf8ToUtf16(p));
    } else if (name == "PixelsPerInch" || name == "TextHeight") {
        v.AsInteger();  // the design resolution; sizes are used as pixels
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

void TCustomForm::SetClientWidth(int width) { SetBounds(Left(), Top(), width, Height()); }

void TCustomForm::SetClientHeight(int height) { SetBounds(Left(), Top(), Width(), height); }

void TCustomForm::SetTextValue(const UnicodeString& text) {
    m_text = text;
    Widget()->setWindowTitle(ToQString(text));
}

// The constraints hold for the whole window, frame and title bar included; the frame is known
// only once the window is mapped, so they are applied again then.
void TCustomForm::ApplyConstraints() {
    QWidget* w = Widget();
    const QSize frameExtra = w->isVisible() ? w->frameGeometry().size() - w->geometry().size() : QSize(0, 0);
    w->setMinimumSize(std::max(0, m_minWidth - frameExtra.width()), std::max(0, m_minHeight - frameExtra.height()));
}

void TCustomForm::SetUpTabOrder() {
    m_tabChain.clear();
    std::function<void(TWinControl*)> collect = [&](TWinControl* container) {
        std::vector<TWinControl*> children;
        for (int i = 0; i < container->ControlCount(); ++i)
            if (auto* wc = dynamic_cast<TWinControl*>(container->Controls(i))) children.push_back(wc);
        std::stable_sort(children.begin(), children.end(),
                         [](TWinControl* a, TWinControl* b) { return a->TabOrder() < b->TabOrder(); });
        for (TWinControl* c : children) {
            if (c->TabStop()) m_tabChain.push_back(c);
            collect(c);
        }
    };
    collect(this);
    for (std::size_t i = 1; i < m_tabChain.size(); ++i)
        QWidget::setTabOrder(m_tabChain[i - 1]->Widget(), m_tabChain[i]->Widget());
}

TWinControl* TCustomForm::ActiveControl() const {
    for (TWinControl* c : m_tabChain)
        if (c->Focused()) return c;
    return nullptr;
}

void TCustomForm::Loaded() { SetUpTabOrder(); }

void TCustomForm::Show() {
    QWidget* w = Widget();
    if (w->isVisible()) return;
    if (OnShow) DispatchEvent([&] { OnShow(this); });
    if (!m_shownOnce && m_position == poScreenCenter) {
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            w->move(area.x() + (area.width() - w->width()) / 2, area.y() + (area.height() - w->height()) / 2);
        }
    }
    w->show();
    if (!m_shownOnce && !m_tabChain.empty()) {
        w->activateWindow();
        m_tabChain.front()->SetFocus();
    }
    m_shownOnce = true;
}

void TCustomForm::Close() {
    // The installer's forms have no close-query handler: a close is never refused.
    if (Application && Application->MainForm() == this) Application->Terminate();
    else Widget()->hide();
}

bool TCustomForm::WidgetEvent(QEvent* event) {
    switch (event->type()) {
    case QEvent::Close:
        // The close box takes the same road as Close(): the window stays until the loop ends.
        event->ignore();
        DispatchEvent([&] { Close(); });
        return true;
    case QEvent::Show:
    case QEvent::Move:
        ApplyConstraints();
        break;
    default: break;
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

struct TApplication::Impl {
    std::unique_ptr<TApplicationQuitPoster> poster;
    QPointer<QEventLoop> loop;
};

namespace {

// Fonts that the window's descriptions name (Tahoma, MS Sans Serif) come with Wine's font package
// on Linux, outside fontconfig's folders; the application registers them itself. Wine's bold
// Tahoma draws thinner than its regular face at small sizes, so bold is made from the regular one.
void RegisterPlatformFonts() {
    static std::once_flag once;
    std::call_once(once, [] {
        const QDir folder(QStringLiteral("/usr/share/wine/fonts"));
        for (const QString& name : folder.entryList({QStringLiteral("*.ttf")}, QDir::Files))
            if (name != QStringLiteral("tahomabd.ttf")) QFontDatabase::addApplicationFont(folder.filePath(name));
    });
}

}  // namespace

TApplication::TApplication(TComponent* owner) : TComponent(owner), m_impl(std::make_unique<Impl>()) {
    RegisterPlatformFonts();
    m_impl->poster = std::make_unique<TApplicationQuitPoster>(this);
    m_title = FromQString(QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
}

TApplication::~TApplication() {
    DestroyComponents();
    if (Application == this) Application = nullptr;
}

void TApplication::Initialize() {
    std::string icon;
    if (!FindResourceData("MAINICON", icon)) return;
    QByteArray bytes(icon.data(), static_cast<qsizetype>(icon.size()));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "ico");
    QIcon qicon;
    for (int i = 0; i < std::max(1, reader.imageCount()); ++i) {
        if (i > 0 && !reader.jumpToNextImage()) break;
        QImage image = reader.read();
        if (!image.isNull()) qicon.addPixmap(QPixmap::fromImage(image));
    }
    if (!qicon.isNull()) QApplication::setWindowIcon(qicon);
}

void TApplication::FormCreated(TCustomForm* form) {
    if (!m_mainForm) m_mainForm = form;
}

void TApplication::Run() {
    if (!m_mainForm) return;
    m_mainForm->Show();
    if (m_terminated) return;
    QEventLoop loop;
    m_impl->loop = &loop;
    loop.exec();
    m_impl->loop = nullptr;
}

void TApplication::ProcessMessages() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void TApplication::Terminate() { QCoreApplication::postEvent(m_impl->poster.get(), new QEvent(kQuitEvent)); }

void TApplication::QuitReceived() {
    m_terminated = true;
    if (m_impl->loop) m_impl->loop->exit(0);
}

void TApplication::HandleException(const Exception& e) { ShowException(&e); }

void TApplication::ShowException(const Exception* e) {
    TMessageBoxRequest request{e ? e->Message() : UnicodeString(), m_title, true};
    std::function<int(const TMessageBoxRequest&)> hook;
    {
        std::lock_guard lock(g_hookMutex);
        hook = g_messageBoxHook;
    }
    if (hook) {
        hook(request);
        return;
    }
    QMessageBox box(QMessageBox::Critical, ToQString(request.caption), ToQString(request.text), QMessageBox::Ok,
                    QApplication::activeWindow());
    box.exec();
}
