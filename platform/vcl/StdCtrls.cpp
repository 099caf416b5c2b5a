#include "vcl/StdCtrls.h"

#include <QAbstractButton>
#include <QAbstractTextDocumentLayout>
#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "rtl/SysUtils.h"
#include "vcl/FormReader.h"
#include "vcl/Forms.h"
#include "vcl/QtBridge.h"

namespace {

// CR LF, lone CR and lone LF all become the memo's one line break.
QString ToPlainLines(const UnicodeString& text) {
    QString out;
    out.reserve(static_cast<qsizetype>(text.size()));
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (c == u'\r') {
            out += QChar(u'\n');
            if (i + 1 < text.size() && text[i + 1] == u'\n')
                ++i;
        } else {
            out += QChar(c);
        }
    }
    return out;
}

// The caption of a push button or a check box: held, and drawn by the Qt button, when it differs.
void SetButtonCaption(QWidget* button, UnicodeString& held, const UnicodeString& text) {
    if (text == held)
        return;
    held = text;
    static_cast<QAbstractButton*>(button)->setText(ToQString(text));
}

} // namespace

// ---- TLabel -------------------------------------------------------------------------------------------

TLabel::TLabel(TComponent* owner) : TControl(owner, new QLabel) {
    auto* label = static_cast<QLabel*>(Widget());
    label->setFocusPolicy(Qt::NoFocus);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setContentsMargins(0, 0, 0, 0);
    label->setIndent(0);
    label->setMargin(0);
}

void TLabel::SetTextValue(const UnicodeString& text) {
    if (text == m_text)
        return;
    m_text = text;
    static_cast<QLabel*>(Widget())->setText(ToQString(text));
    AdjustSize();
}

void TLabel::FontChanged() {
    TControl::FontChanged();
    AdjustSize();
}

void TLabel::SetAutoSize(bool value) {
    m_autoSize = value;
    AdjustSize();
}

void TLabel::AdjustSize() {
    if (!m_autoSize)
        return;
    const QSize size = Widget()->sizeHint();
    if (size.width() != Width() || size.height() != Height())
        SetBounds(Left(), Top(), size.width(), size.height());
}

bool TLabel::SetProperty(const std::string& name, const TDfmValue& v) {
    if (name == "AutoSize")
        SetAutoSize(v.AsBoolean());
    else if (name == "Transparent")
        v.AsBoolean();
    else
        return TControl::SetProperty(name, v);
    return true;
}

bool TLabel::WidgetEvent(QEvent* event) {
    // A label is clicked when the left button goes up over it, as for the class library's
    // graphic controls.
    if (event->type() == QEvent::MouseButtonRelease) {
        auto* me = static_cast<QMouseEvent*>(event);
        if (me->button() == Qt::LeftButton && Widget()->rect().contains(me->position().toPoint()))
            Click();
    }
    return TControl::WidgetEvent(event);
}

// ---- TEdit ----------------------------------------------------------------------------------------------

TEdit::TEdit(TComponent* owner) : TWinControl(owner, new QLineEdit) {
    auto* edit = static_cast<QLineEdit*>(Widget());
    SetTabStop(true);
    QObject::connect(edit, &QLineEdit::textChanged, edit, [this](const QString&) { TextEdited(); });
}

UnicodeString TEdit::GetTextValue() const {
    return FromQString(static_cast<QLineEdit*>(Widget())->text());
}

void TEdit::SetTextValue(const UnicodeString& text) {
    if (text == GetTextValue())
        return;
    static_cast<QLineEdit*>(Widget())->setText(ToQString(text));
}

void TEdit::TextEdited() {
    UnicodeString now = GetTextValue();
    if (now == m_lastText)
        return;
    m_lastText = std::move(now);
    if (OnChange)
        DispatchEvent([&] { OnChange(this); });
}

bool TEdit::SetEventNotify(const std::string& name, TNotifyEvent handler) {
    if (name == "OnChange") {
        OnChange = std::move(handler);
        return true;
    }
    return TWinControl::SetEventNotify(name, std::move(handler));
}

// ---- TButton --------------------------------------------------------------------------------------------

TButton::TButton(TComponent* owner) : TWinControl(owner, new QPushButton) {
    auto* button = static_cast<QPushButton*>(Widget());
    button->setAutoDefault(false);
    button->setDefault(false);
    SetTabStop(true);
    QObject::connect(button, &QPushButton::clicked, button, [this] { Click(); });
}

void TButton::SetTextValue(const UnicodeString& text) {
    SetButtonCaption(Widget(), m_text, text);
}

bool TButton::SetProperty(const std::string& name, const TDfmValue& v) {
    // Neither button is the dialog's default or cancel button on this platform unless asked.
    if (name == "Default" || name == "Cancel") {
        if (v.AsBoolean())
            throw EParserError(u"default and cancel buttons are not supported");
        return true;
    }
    return TWinControl::SetProperty(name, v);
}

// ---- TCheckBox -------------------------------------------------------------------------------------------

TCheckBox::TCheckBox(TComponent* owner) : TWinControl(owner, new QCheckBox) {
    // The class library puts the caption a few pixels from the box; the Qt styles' wider gap
    // would push the end of a caption sized for it out of the control.
    Widget()->setStyleSheet(QStringLiteral("QCheckBox { spacing: 3px; }"));
    SetTabStop(true);
    QObject::connect(static_cast<QCheckBox*>(Widget()), &QCheckBox::clicked, Widget(), [this] { Click(); });
}

bool TCheckBox::Checked() const {
    return static_cast<QCheckBox*>(Widget())->isChecked();
}

void TCheckBox::SetChecked(bool value) {
    static_cast<QCheckBox*>(Widget())->setChecked(value);
}

void TCheckBox::SetTextValue(const UnicodeString& text) {
    SetButtonCaption(Widget(), m_text, text);
}

bool TCheckBox::SetProperty(const std::string& name, const TDfmValue& v) {
    if (name == "Checked")
        SetChecked(v.AsBoolean());
    else
        return TWinControl::SetProperty(name, v);
    return true;
}

// ---- TMemo ------------------------------------------------------------------------------------------------

namespace {

// The memo's text area paints its own background, the window colour, under the text. Its viewport
// stays non-opaque, so that a scroll by one line after each added log line is a repaint that waits
// for the next frame instead of an immediate copy of the whole area.
class TMemoView : public QPlainTextEdit {
public:
    TMemoView() { viewport()->setAutoFillBackground(false); }
    ~TMemoView() override {
        if (OnDestroy)
            OnDestroy();
    }
    // Called first thing when the view goes, while it is still whole.
    std::function<void()> OnDestroy;

protected:
    void paintEvent(QPaintEvent* event) override {
        {
            QPainter painter(viewport());
            painter.fillRect(event->rect(), palette().brush(QPalette::Base));
        }
        QPlainTextEdit::paintEvent(event);
    }
};

// The memo's lines over its document. Every line the memo holds is followed by a line break, so
// the document ends in an empty block that is no line.
//
// Lines added after the last line are held and written to the document together. A run adds a
// line and processes messages after every file, and the window shows the memo at most once a frame
// (TApplication::ProcessMessages): written one at a time, each line cost an edit, a scroll, a scroll
// bar update and a queued scroll bar layout of its own, for states of the document that no frame
// ever showed, all of it after every download with cold caches. The held lines count as lines at
// once, and reach the document before anything can see it without them: before any other use of
// the lines, and before any event but a few that cannot show or change the document (so before the
// window's repaint request and before any input). Written together they leave the document as
// written one by one: each line laid out, the caret after the last one, the memo scrolled to show it.
class TMemoStrings : public TStrings {
public:
    explicit TMemoStrings(TMemoView* edit) : m_edit(edit), m_writer(this) {
        QCoreApplication::instance()->installEventFilter(&m_writer);
        // A view that goes before the memo (with a window that the memo does not own) takes the
        // held lines with it: nothing is written into a view that is being destroyed.
        edit->OnDestroy = [this] {
            m_held.clear();
            m_heldCount = 0;
            m_edit = nullptr;
        };
    }
    ~TMemoStrings() override {
        if (m_edit)
            m_edit->OnDestroy = nullptr;
    }
    TMemoStrings(const TMemoStrings&) = delete;
    TMemoStrings& operator=(const TMemoStrings&) = delete;

    int Count() const override { return DocumentCount() + m_heldCount; }

    UnicodeString Strings(int index) const override {
        WriteHeld();
        CheckIndex(index, Count());
        return FromQString(m_edit->document()->findBlockByNumber(index).text());
    }

    void Clear() override {
        m_held.clear();
        m_heldCount = 0;
        m_edit->clear();
    }

    void Insert(int index, const UnicodeString& s) override {
        const int count = Count();
        CheckIndex(index, count + 1);
        if (index == count) {
            // The request for the frame that writes the held lines and shows them.
            if (m_heldCount == 0)
                m_edit->viewport()->update();
            m_held += ToQString(s);
            m_held += QChar(u'\n');
            ++m_heldCount;
            return;
        }
        WriteHeld();
        QTextCursor cursor(m_edit->document());
        cursor.setPosition(m_edit->document()->findBlockByNumber(index).position());
        cursor.insertText(ToQString(s) + QChar(u'\n'));
    }

    void Delete(int index) override {
        WriteHeld();
        CheckIndex(index, Count());
        QTextBlock block = m_edit->document()->findBlockByNumber(index);
        QTextCursor cursor(block);
        cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
        if (cursor.position() == block.position())
            cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }

    UnicodeString Text() const override {
        WriteHeld();
        QString plain = m_edit->toPlainText();
        UnicodeString out;
        out.reserve(static_cast<std::size_t>(plain.size()) + static_cast<std::size_t>(Count()));
        for (QChar c : plain) {
            if (c == u'\n')
                out += u"\r\n";
            else
                out += static_cast<char16_t>(c.unicode());
        }
        if (!plain.isEmpty() && !plain.endsWith(u'\n'))
            out += u"\r\n";
        return out;
    }

    void SetText(const UnicodeString& text) override {
        WriteHeld();
        QString plain = ToPlainLines(text);
        if (!plain.isEmpty() && !plain.endsWith(u'\n'))
            plain += u'\n';
        if (plain != m_edit->toPlainText())
            m_edit->setPlainText(plain);
    }

    bool HoldsLines() const { return m_heldCount > 0; }

    // Writes the held lines after the last line in one edit.
    void WriteHeld() const {
        if (m_heldCount == 0)
            return;
        QString text = std::move(m_held);
        m_held = QString();
        m_heldCount = 0;
        QTextDocument* doc = m_edit->document();
        // The block where the text goes: the empty last block, or a last line without its line
        // break, which gets one.
        const int first = doc->blockCount() - 1;
        if (doc->lastBlock().length() > 1)
            text.prepend(QChar(u'\n'));
        QTextCursor cursor(doc);
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(text);
        // The memo lays out only the lines it shows; a line written alone was the last one and
        // so was laid out, and the scroll range counts the rows of its wrapped text.
        const QAbstractTextDocumentLayout* layout = doc->documentLayout();
        for (QTextBlock block = doc->findBlockByNumber(first); block.isValid(); block = block.next())
            layout->blockBoundingRect(block);
        // As after each line written alone: the caret after the last line, which the memo shows.
        m_edit->setTextCursor(cursor);
    }

private:
    // Writes the held lines before an event that could show the document or act on it.
    class THeldLinesWriter : public QObject {
    public:
        explicit THeldLinesWriter(const TMemoStrings* lines) : m_lines(lines) {}
        bool eventFilter(QObject* receiver, QEvent* event) override {
            if (m_lines->HoldsLines() && !LeavesTheDocumentUnseen(receiver, event))
                m_lines->WriteHeld();
            return false;
        }

    private:
        // A paint shows what the document held at the repaint request, which wrote the held
        // lines; a timer of an object outside the memo does not touch it; a call queued for the
        // memo itself is its scroll area laying out the scroll bars after a change of their range,
        // which leaves them as the memo's scroll bar style fixes them (always shown or never), and
        // sends the notices of the object tree and of the stacking order that come with it. Any
        // other event writes them, an unknown one included.
        bool LeavesTheDocumentUnseen(QObject* receiver, QEvent* event) const {
            switch (event->type()) {
            case QEvent::Paint:
            case QEvent::ChildAdded:
            case QEvent::ChildPolished:
            case QEvent::ChildRemoved:
            case QEvent::ZOrderChange:
                return true;
            case QEvent::MetaCall:
                return receiver == m_lines->m_edit;
            case QEvent::Timer:
                for (const QObject* o = receiver; o; o = o->parent())
                    if (o == m_lines->m_edit)
                        return false;
                return true;
            default:
                return false;
            }
        }
        const TMemoStrings* m_lines;
    };

    int DocumentCount() const {
        const QTextDocument* doc = m_edit->document();
        const int blocks = doc->blockCount();
        return doc->lastBlock().length() <= 1 ? blocks - 1 : blocks;
    }
    static void CheckIndex(int index, int limit) {
        if (index < 0 || index >= limit)
            throw Exception(u"List index out of bounds (%s)", {IntToStr(index)});
    }
    TMemoView* m_edit;
    // The held lines, each followed by a line break, and how many they are.
    mutable QString m_held;
    mutable int m_heldCount = 0;
    THeldLinesWriter m_writer;
};

} // namespace

TMemo::TMemo(TComponent* owner) : TWinControl(owner, new TMemoView) {
    auto* edit = static_cast<QPlainTextEdit*>(Widget());
    edit->setTabChangesFocus(true);
    edit->setUndoRedoEnabled(false);
    edit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    edit->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    edit->setFrameShape(QFrame::StyledPanel);
    m_lines = std::make_unique<TMemoStrings>(static_cast<TMemoView*>(edit));
    SetTabStop(true);
    SetScrollBars(ssNone);
}

TMemo::~TMemo() = default;

bool TMemo::ReadOnly() const {
    return static_cast<QPlainTextEdit*>(Widget())->isReadOnly();
}

void TMemo::SetScrollBars(TScrollStyle style) {
    m_scrollBars = style;
    auto* edit = static_cast<QPlainTextEdit*>(Widget());
    const bool h = style == ssHorizontal || style == ssBoth;
    const bool v = style == ssVertical || style == ssBoth;
    edit->setHorizontalScrollBarPolicy(h ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    edit->setVerticalScrollBarPolicy(v ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
}

void TMemo::SetWordWrap(bool value) {
    m_wordWrap = value;
    static_cast<QPlainTextEdit*>(Widget())->setLineWrapMode(value ? QPlainTextEdit::WidgetWidth
                                                                  : QPlainTextEdit::NoWrap);
}

UnicodeString TMemo::GetTextValue() const {
    return m_lines->Text();
}

void TMemo::SetTextValue(const UnicodeString& text) {
    m_lines->SetText(text);
}

bool TMemo::SetProperty(const std::string& name, const TDfmValue& v) {
    if (name == "Lines.Strings") {
        if (v.kind != TDfmValue::List)
            throw EParserError(u"a string list expected");
        UnicodeString text;
        for (const auto& line : v.list)
            text += line + u"\r\n";
        m_lines->SetText(text);
    } else if (name == "ScrollBars") {
        SetScrollBars(IdentValue<TScrollStyle>(
            v, {{"ssNone", ssNone}, {"ssHorizontal", ssHorizontal}, {"ssVertical", ssVertical}, {"ssBoth", ssBoth}},
            "scroll bar style"));
    } else if (name == "WordWrap") {
        SetWordWrap(v.AsBoolean());
    } else if (name == "ReadOnly") {
        static_cast<QPlainTextEdit*>(Widget())->setReadOnly(v.AsBoolean());
    } else {
        return TWinControl::SetProperty(name, v);
    }
    return true;
}
