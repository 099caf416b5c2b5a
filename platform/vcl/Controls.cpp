/*
 * Bridges the form-data control model to Qt widgets. Owners delete what they own (TComponent), and
 * parents place what they hold (the child list of TWinControl); these are two separate trees. Each
 * TControl owns a QWidget, mirrors its geometry, font, cursor, hint and visibility onto it, and
 * sees the widget's events through an event filter. Fonts and hint settings flow from parent to
 * child when the child inherits them. A TWinControl re-lays out its children on each resize:
 * aligned ones first, then anchored ones, using the distances recorded when each was last placed.
 */
#include "vcl/Controls.h"

#include <QApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QPalette>
#include <QPointer>
#include <QWidget>
#include <algorithm>

#include "rtl/CodePage.h"
#include "rtl/SysUtils.h"
#include "vcl/FormReader.h"
#include "vcl/Forms.h"
#include "vcl/QtBridge.h"

// ---- Qt bridge ----------------------------------------------------------------------------------

QColor ToQColor(TColor color) {
    // A value whose top byte is 0x80 names a palette colour by its low byte; any low byte not
    // listed gives the window colour.
    if ((static_cast<std::uint32_t>(color) & 0xFF000000u) == 0x80000000u) {
        const QPalette palette = QApplication::palette();
        switch (color & 0xFF) {
        case 5:
            return palette.color(QPalette::Base);
        case 8:
            return palette.color(QPalette::WindowText);
        case 15:
            return palette.color(QPalette::Button);
        case 18:
            return palette.color(QPalette::ButtonText);
        default:
            return palette.color(QPalette::Window);
        }
    }
    // Otherwise the low byte is red, the next byte green and the next blue, so 0x0000FF gives pure
    // red and 0xFF0000 pure blue.
    return QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
}

QFont ToQFont(const TFont& font) {
    QFont f(ToQString(font.Name()));
    // The absolute value of the height is the pixel size, at least 1: -11 and 11 both give 11
    // pixels, and 0 gives 1.
    f.setPixelSize(std::max(1, std::abs(font.Height())));
    f.setBold(font.Style() & fsBold);
    f.setItalic(font.Style() & fsItalic);
    f.setUnderline(font.Style() & fsUnderline);
    f.setStrikeOut(font.Style() & fsStrikeOut);
    return f;
}

// ---- TFont -------------------------------------------------------------------------------------------

void TFont::Changed() {
    if (OnChange)
        OnChange();
}

// Assigning an equal value fires nothing, so OnChange runs only on a real change.
template <class T> void TFont::Change(T& field, const T& value) {
    if (value == field)
        return;
    field = value;
    Changed();
}

void TFont::SetName(const UnicodeString& name) {
    Change(m_name, name);
}
void TFont::SetHeight(int height) {
    Change(m_height, height);
}
void TFont::SetColor(TColor color) {
    Change(m_color, color);
}
void TFont::SetStyle(TFontStyles style) {
    Change(m_style, style);
}
void TFont::SetCharset(Byte charset) {
    Change(m_charset, charset);
}

void TFont::Assign(const TFont& other) {
    // All five fields are copied and OnChange fires once, or not at all when they already match.
    if (m_name == other.m_name && m_height == other.m_height && m_color == other.m_color && m_style == other.m_style &&
        m_charset == other.m_charset)
        return;
    m_name = other.m_name;
    m_height = other.m_height;
    m_color = other.m_color;
    m_style = other.m_style;
    m_charset = other.m_charset;
    Changed();
}

// ---- TComponent ---------------------------------------------------------------------------------------

TComponent::TComponent(TComponent* owner) : m_owner(owner) {
    // The owner keeps this pointer and deletes the component in DestroyComponents.
    if (m_owner)
        m_owner->m_components.push_back(this);
}

TComponent::~TComponent() {
    // Owned components are deleted first. This one then leaves its owner's list, so the owner
    // never deletes it a second time.
    DestroyComponents();
    if (m_owner)
        m_owner->Remove(this);
}

void TComponent::DestroyComponents() {
    while (!m_components.empty()) {
        TComponent* last = m_components.back();
        m_components.pop_back();
        // The child is detached before deletion so its destructor skips Remove on this list;
        // components are deleted in reverse creation order.
        last->m_owner = nullptr;
        delete last;
    }
}

void TComponent::Remove(TComponent* component) {
    std::erase(m_components, component);
}

TComponent* TComponent::FindComponent(const UnicodeString& name) const {
    // Only directly owned components are searched, ignoring case. The first match wins, and
    // nullptr means there is none.
    for (TComponent* c : m_components)
        if (SameTextIgnoreCase(c->Name(), name))
            return c;
    return nullptr;
}

// Returns true for these ignored names and false for any other name.
bool TComponent::SetProperty(const std::string& name, const TDfmValue& value) {
    // Properties the designer writes that have no effect on this platform.
    return name == "Tag" || name == "DesignSize.Width" || name == "DesignSize.Height";
}

// The base class accepts no events; an overriding class returns true for the names it takes.
bool TComponent::SetEventNotify(const std::string&, TNotifyEvent) {
    return false;
}
bool TComponent::SetEventMouseMove(const std::string&, TMouseMoveEvent) {
    return false;
}

// ---- TControl -----------------------------------------------------------------------------------------

class TControlEventFilter : public QObject {
public:
    explicit TControlEventFilter(TControl* control) : m_control(control) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Events of other objects pass through untouched, and returning false lets Qt go on
        // delivering the event.
        if (watched != m_control->Widget())
            return false;
        return m_control->WidgetEvent(event);
    }

private:
    TControl* m_control;
};

struct TControl::Impl {
    // Held as a QPointer, so it reads null once Qt deletes the widget along with its parent's
    // widget.
    QPointer<QWidget> widget;
    std::unique_ptr<TControlEventFilter> filter;
};

TControl::TControl(TComponent* owner, QWidget* widget)
    : TComponent(owner), m_impl(std::make_unique<Impl>()), m_font(std::make_unique<TFont>()) {
    m_impl->widget = widget;
    // The filter is owned here and stays installed until the destructor removes it.
    m_impl->filter = std::make_unique<TControlEventFilter>(this);
    widget->installEventFilter(m_impl->filter.get());
    widget->setAttribute(Qt::WA_Hover, false);
    // A direct change to this control's font ends inheriting the parent's font and passes the new
    // font on to children that inherit it.
    m_font->OnChange = [this] {
        m_parentFont = false;
        FontChanged();
        ForEachChild(&TControl::ParentFontChanged);
    };
    // Applies the default font to the new widget.
    FontChanged();
}

TControl::~TControl() {
    // Owned components are deleted before the widget they may sit on.
    DestroyComponents();
    if (m_parent)
        std::erase(m_parent->m_controls, this);
    if (m_impl->widget) {
        // The filter is removed first, so events sent while the widget is being deleted do not
        // reach this half-destroyed control.
        m_impl->widget->removeEventFilter(m_impl->filter.get());
        delete m_impl->widget.data();
    }
}

QWidget* TControl::Widget() const {
    return m_impl->widget.data();
}

void TControl::SetName(const UnicodeString& name) {
    TComponent::SetName(name);
    if (QWidget* w = Widget())
        w->setObjectName(ToQString(name));
}

void TControl::SetParent(TWinControl* parent) {
    if (parent == m_parent)
        return;
    if (m_parent)
        std::erase(m_parent->m_controls, this);
    m_parent = parent;
    if (QWidget* w = Widget()) {
        // Qt hides a widget that changes parent, so a visible control is shown again.
        w->setParent(parent ? parent->Widget() : nullptr);
        if (parent && m_visible)
            w->show();
    }
    // On joining a parent, the control inherits the parent's font if set to, re-evaluates hints
    // and records anchor distances against the parent's client area. The parent then realigns its
    // children.
    if (parent) {
        parent->m_controls.push_back(this);
        if (m_parentFont)
            ParentFontChanged();
        UpdateHint();
        RecordAnchorDistances();
        parent->AlignControls();
    }
}

void TControl::SetBounds(int left, int top, int width, int height) {
    m_left = left;
    m_top = top;
    // Negative sizes are clamped to 0.
    m_width = std::max(0, width);
    m_height = std::max(0, height);
    ApplyGeometry();
    // While the parent's AlignControls places this control, m_aligning is set. The anchor
    // distances stay as they were, and no further alignment is started.
    if (!m_aligning) {
        RecordAnchorDistances();
        if (m_parent && m_align != alNone)
            m_parent->AlignControls();
    }
}

void TControl::RecordAnchorDistances() {
    if (!m_parent)
        return;
    // These are the distances from the parent's right and bottom edges. Example: a client width of
    // 400, left 10 and width 100 give 290, and AlignControls keeps that gap when the parent is
    // resized.
    m_anchorRight = m_parent->ClientWidth() - (m_left + m_width);
    m_anchorBottom = m_parent->ClientHeight() - (m_top + m_height);
}

void TControl::ApplyGeometry() {
    if (QWidget* w = Widget()) {
        // A top-level window only takes the size; its position is left to the window system.
        if (w->isWindow())
            w->resize(m_width, m_height);
        else
            w->setGeometry(m_left, m_top, m_width, m_height);
    }
}

void TControl::SetAlign(TAlign align) {
    if (align == m_align)
        return;
    m_align = align;
    if (m_parent)
        m_parent->AlignControls();
}

void TControl::SetAnchors(TAnchors anchors) {
    m_anchors = anchors;
    RecordAnchorDistances();
}

void TControl::SetTextValue(const UnicodeString& text) {
    // The text is only stored; nothing here passes it to the widget.
    m_text = text;
}

void TControl::SetParentFont(bool value) {
    m_parentFont = value;
    if (value)
        ParentFontChanged();
}

void TControl::ParentFontChanged() {
    if (!m_parentFont || !m_parent)
        return;
    // OnChange is taken off during the copy. Otherwise Assign would run it, which would clear
    // m_parentFont and treat the inherited font as a direct change.
    auto onChange = std::move(m_font->OnChange);
    m_font->OnChange = nullptr;
    m_font->Assign(*m_parent->Font());
    m_font->OnChange = std::move(onChange);
    FontChanged();
    // Children that inherit from this control follow in turn, down the whole tree.
    ForEachChild(&TControl::ParentFontChanged);
}

void TControl::FontChanged() {
    QWidget* w = Widget();
    if (!w)
        return;
    w->setFont(ToQFont(*m_font));
    // One font colour serves for window text, text and button text.
    QPalette p = w->palette();
    QColor c = ToQColor(m_font->Color());
    p.setColor(QPalette::WindowText, c);
    p.setColor(QPalette::Text, c);
    p.setColor(QPalette::ButtonText, c);
    w->setPalette(p);
    w->update();
}

void TControl::SetColor(TColor color) {
    // The colour is only stored; the widget's palette is not changed.
    m_color = color;
}

void TControl::SetCursor(TCursor cursor) {
    m_cursor = cursor;
    if (QWidget* w = Widget()) {
        switch (cursor) {
        case crHandPoint:
            w->setCursor(Qt::PointingHandCursor);
            break;
        case crIBeam:
            w->setCursor(Qt::IBeamCursor);
            break;
        case crArrow:
            w->setCursor(Qt::ArrowCursor);
            break;
        // Any other cursor value goes back to the cursor the widget inherits.
        default:
            w->unsetCursor();
            break;
        }
    }
}

void TControl::SetHint(const UnicodeString& hint) {
    m_hint = hint;
    UpdateHint();
}

void TControl::SetShowHint(bool value) {
    m_showHint = value;
    // Setting ShowHint explicitly stops this control from taking it from the parent.
    m_parentShowHint = false;
    UpdateHint();
}

void TControl::SetParentShowHint(bool value) {
    m_parentShowHint = value;
    UpdateHint();
}

bool TControl::EffectiveShowHint() const {
    // Walks up through the parents while each one inherits; a control without a parent uses its
    // own setting.
    if (m_parentShowHint && m_parent)
        return m_parent->EffectiveShowHint();
    return m_showHint;
}

void TControl::UpdateHint() {
    if (QWidget* w = Widget())
        w->setToolTip(EffectiveShowHint() ? ToQString(m_hint) : QString());
    // Children may inherit this setting, so they are updated as well.
    ForEachChild(&TControl::UpdateHint);
}

void TControl::ForEachChild(void (TControl::*method)()) {
    // Only a TWinControl has children; for any other control this does nothing.
    if (auto* self = dynamic_cast<TWinControl*>(this))
        for (TControl* child : self->m_controls)
            (child->*method)();
}

void TControl::SetVisible(bool visible) {
    m_visible = visible;
    // Top-level windows are not shown or hidden here, and only the flag is kept. AlignControls
    // skips aligned controls whose flag is false.
    if (QWidget* w = Widget(); w && !w->isWindow())
        w->setVisible(visible);
}

void TControl::Click() {
    if (OnClick)
        DispatchEvent([&] { OnClick(this); });
}

bool TControl::WidgetEvent(QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseMove:
        if (OnMouseMove) {
            auto* me = static_cast<QMouseEvent*>(event);
            // Modifier keys and the left and right buttons are folded into one shift set; other
            // buttons are not reported.
            TShiftState shift = 0;
            if (me->modifiers() & Qt::ShiftModifier)
                shift |= ssShift;
            if (me->modifiers() & Qt::ControlModifier)
                shift |= ssCtrl;
            if (me->modifiers() & Qt::AltModifier)
                shift |= ssAlt;
            if (me->buttons() & Qt::LeftButton)
                shift |= ssLeft;
            if (me->buttons() & Qt::RightButton)
                shift |= ssRight;
            // The position is in the widget's own coordinates.
            const QPoint pos = me->position().toPoint();
            DispatchEvent([&] { OnMouseMove(this, shift, pos.x(), pos.y()); });
        }
        break;
    case QEvent::Leave:
        if (OnMouseLeave)
            DispatchEvent([&] { OnMouseLeave(this); });
        break;
    default:
        break;
    }
    // Always false, so the widget still handles every event itself.
    return false;
}

static Int64 IdentOrInteger(const TDfmValue& v) {
    // An integer is taken as it is. An identifier goes through IdentToInt, and an unknown one
    // throws EParserError.
    if (v.kind == TDfmValue::Integer)
        return v.integer;
    Int64 value = 0;
    if (!IdentToInt(v.AsIdent(), value))
        throw EParserError(u"unknown value " + Utf8ToUtf16(v.ident));
    return value;
}

// Returns false for a Font. name it does not know, and TControl::SetProperty returns that as its
// own result.
static bool ReadFontProperty(TFont& font, const std::string& name, const TDfmValue& v) {
    if (name == "Font.Name")
        font.SetName(v.AsString());
    else if (name == "Font.Height")
        font.SetHeight(static_cast<int>(v.AsInteger()));
    else if (name == "Font.Color")
        font.SetColor(static_cast<TColor>(IdentOrInteger(v)));
    else if (name == "Font.Charset")
        font.SetCharset(static_cast<Byte>(IdentOrInteger(v)));
    else if (name == "Font.Style")
        font.SetStyle(SetFlags(
            v, {{"fsBold", fsBold}, {"fsItalic", fsItalic}, {"fsUnderline", fsUnderline}, {"fsStrikeOut", fsStrikeOut}},
            "font style"));
    else
        return false;
    return true;
}

bool TControl::SetProperty(const std::string& name, const TDfmValue& v) {
    // Caption and Text set the same stored text. Every Font. name goes to ReadFontProperty, and
    // any other unlisted name goes to TComponent.
    if (name == "Left")
        SetLeft(static_cast<int>(v.AsInteger()));
    else if (name == "Top")
        SetTop(static_cast<int>(v.AsInteger()));
    else if (name == "Width")
        SetWidth(static_cast<int>(v.AsInteger()));
    else if (name == "Height")
        SetHeight(static_cast<int>(v.AsInteger()));
    else if (name == "Caption" || name == "Text")
        SetTextValue(v.AsString());
    else if (name == "Hint")
        SetHint(v.AsString());
    else if (name == "ShowHint")
        SetShowHint(v.AsBoolean());
    else if (name == "ParentShowHint")
        SetParentShowHint(v.AsBoolean());
    else if (name == "ParentFont")
        SetParentFont(v.AsBoolean());
    else if (name == "Visible")
        SetVisible(v.AsBoolean());
    else if (name == "Color")
        SetColor(static_cast<TColor>(IdentOrInteger(v)));
    else if (name == "Cursor")
        SetCursor(static_cast<TCursor>(IdentOrInteger(v)));
    else if (name.compare(0, 5, "Font.") == 0)
        return ReadFontProperty(*m_font, name, v);
    else if (name == "Align")
        SetAlign(IdentValue<TAlign>(
            v, {{"alNone", alNone}, {"alTop", alTop}, {"alBottom", alBottom}, {"alClient", alClient}}, "alignment"));
    else if (name == "Anchors")
        SetAnchors(SetFlags(v, {{"akLeft", akLeft}, {"akTop", akTop}, {"akRight", akRight}, {"akBottom", akBottom}},
                            "anchor"));
    else
        return TComponent::SetProperty(name, v);
    return true;
}

bool TControl::SetEventNotify(const std::string& name, TNotifyEvent handler) {
    if (name == "OnClick")
        OnClick = std::move(handler);
    else if (name == "OnMouseLeave")
        OnMouseLeave = std::move(handler);
    else
        return false;
    return true;
}

bool TControl::SetEventMouseMove(const std::string& name, TMouseMoveEvent handler) {
    if (name != "OnMouseMove")
        return false;
    OnMouseMove = std::move(handler);
    // Mouse tracking makes Qt send moves even with no button held, which OnMouseMove needs.
    if (QWidget* w = Widget())
        w->setMouseTracking(true);
    return true;
}

// ---- TWinControl --------------------------------------------------------------------------------------

TWinControl::TWinControl(TComponent* owner, QWidget* widget) : TControl(owner, widget) {}

TWinControl::~TWinControl() {
    // Controls owned elsewhere outlive their parent's window: they lose their parent, and their
    // widgets go with the parent's (the QPointer in each control notices).
    DestroyComponents();
    for (TControl* child : m_controls)
        child->m_parent = nullptr;
    m_controls.clear();
}

HWND TWinControl::Handle() const {
    // The widget pointer serves as the handle, and it is null once the widget is gone.
    return static_cast<HWND>(Widget());
}

int TWinControl::ClientWidth() const {
    QWidget* w = Widget();
    // Falls back to the stored width once the widget has been deleted.
    return w ? w->width() : Width();
}

int TWinControl::ClientHeight() const {
    QWidget* w = Widget();
    return w ? w->height() : Height();
}

void TWinControl::SetTabOrder(int order) {
    // The order is only stored; Qt's tab order is not changed here.
    m_tabOrder = order;
}

void TWinControl::SetTabStop(bool value) {
    m_tabStop = value;
    // TabStop maps to strong focus or to no focus.
    if (QWidget* w = Widget())
        w->setFocusPolicy(value ? Qt::StrongFocus : Qt::NoFocus);
}

void TWinControl::SetFocus() {
    if (QWidget* w = Widget())
        w->setFocus(Qt::OtherFocusReason);
}

bool TWinControl::SetProperty(const std::string& name, const TDfmValue& v) {
    if (name == "TabOrder")
        SetTabOrder(static_cast<int>(v.AsInteger()));
    else if (name == "TabStop")
        SetTabStop(v.AsBoolean());
    else
        return TControl::SetProperty(name, v);
    return true;
}

bool TWinControl::WidgetEvent(QEvent* event) {
    // Every resize realigns the children; the event then goes on to the mouse handling of
    // TControl.
    if (event->type() == QEvent::Resize)
        AlignControls();
    return TControl::WidgetEvent(event);
}

void TWinControl::AlignControls() {
    const int width = ClientWidth();
    int top = 0, bottom = ClientHeight();
    // m_aligning stops SetBounds from recording anchor distances, or from realigning again, while
    // the parent places a child.
    auto place = [](TControl* c, int l, int t, int w, int h) {
        c->m_aligning = true;
        c->SetBounds(l, t, w, h);
        c->m_aligning = false;
    };
    // The class library's order: top, bottom, then client, each in creation order; each takes the
    // whole width.
    for (TAlign pass : {alTop, alBottom, alClient}) {
        for (TControl* c : m_controls) {
            if (c->m_align != pass || !c->m_visible)
                continue;
            // Example: with a client height of 300, a top control 20 high and a bottom one 19
            // high, the client control is placed at top 20 with height 261. If the aligned
            // controls need more than the height, bottom - top goes negative and SetBounds clamps
            // it to 0.
            switch (pass) {
            case alTop:
                place(c, 0, top, width, c->m_height);
                top += c->m_height;
                break;
            case alBottom:
                place(c, 0, bottom - c->m_height, width, c->m_height);
                bottom -= c->m_height;
                break;
            case alClient:
                place(c, 0, top, width, bottom - top);
                break;
            default:
                break;
            }
        }
    }
    // Controls with no alignment follow their anchors, hidden ones included. With akLeft and
    // akRight and a recorded gap of 290, widening the client area to 500 leaves a control at left
    // 10 with width 200.
    const int cw = ClientWidth(), ch = ClientHeight();
    for (TControl* c : m_controls) {
        if (c->m_align != alNone)
            continue;
        int l = c->m_left, t = c->m_top, w = c->m_width, h = c->m_height;
        if (c->m_anchors & akRight) {
            if (c->m_anchors & akLeft)
                w = cw - c->m_anchorRight - l;
            else
                l = cw - c->m_anchorRight - w;
        }
        if (c->m_anchors & akBottom) {
            if (c->m_anchors & akTop)
                h = ch - c->m_anchorBottom - t;
            else
                t = ch - c->m_anchorBottom - h;
        }
        // Only controls whose bounds changed are placed, so unmoved ones get no SetBounds call.
        if (l != c->m_left || t != c->m_top || w != c->m_width || h != c->m_height)
            place(c, l, t, w, h);
    }
}
