// Components and controls of the class library, drawn by Qt 6 Widgets.
// Qt stays behind this header: the program sees only the class library's names.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtl/System.h"

class QWidget;
class QEvent;
class TWinControl;
class TDfmValue;

// ---- Colours, cursors, fonts, alignment ----------------------------------------------------------

// 0x00BBGGRR, or 0x800000NN for the system colour NN.
using TColor = std::int32_t;
constexpr TColor clBlack = 0x000000;
constexpr TColor clMaroon = 0x000080;
constexpr TColor clGreen = 0x008000;
constexpr TColor clNavy = 0x800000;
constexpr TColor clPurple = 0x800080;
constexpr TColor clBlue = 0xFF0000;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clYellow = 0x00FFFF;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clWindow = static_cast<TColor>(0x80000005);
constexpr TColor clWindowText = static_cast<TColor>(0x80000008);
constexpr TColor clBtnFace = static_cast<TColor>(0x8000000F);
constexpr TColor clBtnText = static_cast<TColor>(0x80000012);

using TCursor = int;
constexpr TCursor crDefault = 0;
constexpr TCursor crArrow = -2;
constexpr TCursor crIBeam = -4;
constexpr TCursor crHandPoint = -21;

enum TFontStyle : unsigned { fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8 };
using TFontStyles = unsigned;

constexpr Byte DEFAULT_CHARSET = 1;
constexpr Byte RUSSIAN_CHARSET = 204;

enum TAlign { alNone, alTop, alBottom, alClient };
enum TAnchorKind : unsigned { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };
using TAnchors = unsigned;

enum TShiftFlag : unsigned { ssShift = 1, ssAlt = 2, ssCtrl = 4, ssLeft = 8, ssRight = 16 };
using TShiftState = unsigned;

using TNotifyEvent = std::function<void(TObject* Sender)>;
using TMouseMoveEvent = std::function<void(TObject* Sender, TShiftState Shift, int X, int Y)>;

class TFont : public TObject {
public:
    UnicodeString Name() const { return m_name; }
    void SetName(const UnicodeString& name);
    // Negative: the character height in pixels; positive: the cell height.
    int Height() const { return m_height; }
    void SetHeight(int height);
    TColor Color() const { return m_color; }
    // A colour equal to the current one changes nothing and repaints nothing.
    void SetColor(TColor color);
    TFontStyles Style() const { return m_style; }
    void SetStyle(TFontStyles style);
    Byte Charset() const { return m_charset; }
    void SetCharset(Byte charset);
    void Assign(const TFont& other);
    std::function<void()> OnChange;

private:
    void Changed();
    // Sets field to value and raises OnChange, unless it holds value already.
    template <class T> void Change(T& field, const T& value);
    UnicodeString m_name = u"Tahoma";
    int m_height = -11;
    TColor m_color = clWindowText;
    TFontStyles m_style = 0;
    Byte m_charset = DEFAULT_CHARSET;
};

// ---- Components -------------------------------------------------------------------------------------

class TComponent : public TObject {
public:
    explicit TComponent(TComponent* owner);
    // Destroys the owned components, the last created first.
    ~TComponent() override;
    const UnicodeString& Name() const { return m_name; }
    virtual void SetName(const UnicodeString& name) { m_name = name; }
    int ComponentCount() const { return static_cast<int>(m_components.size()); }
    TComponent* Components(int index) const { return m_components.at(static_cast<std::size_t>(index)); }
    TComponent* FindComponent(const UnicodeString& name) const;
    void DestroyComponents();

    // Sets one property read from a form description; false when the class has no such property.
    virtual bool SetProperty(const std::string& name, const TDfmValue& value);
    // Binds one event read from a form description; false when the class has no such event.
    virtual bool SetEventNotify(const std::string& name, TNotifyEvent handler);
    virtual bool SetEventMouseMove(const std::string& name, TMouseMoveEvent handler);
    // Called once the whole form description has been read.
    virtual void Loaded() {}

private:
    void Remove(TComponent* component);
    TComponent* m_owner;
    UnicodeString m_name;
    std::vector<TComponent*> m_components;
};

// ---- Controls ------------------------------------------------------------------------------------

class TControl : public TComponent {
public:
    ~TControl() override;

    TWinControl* Parent() const { return m_parent; }
    void SetParent(TWinControl* parent);

    int Left() const { return m_left; }
    int Top() const { return m_top; }
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    void SetLeft(int v) { SetBounds(v, m_top, m_width, m_height); }
    void SetTop(int v) { SetBounds(m_left, v, m_width, m_height); }
    void SetWidth(int v) { SetBounds(m_left, m_top, v, m_height); }
    void SetHeight(int v) { SetBounds(m_left, m_top, m_width, v); }
    virtual void SetBounds(int left, int top, int width, int height);

    TAlign Align() const { return m_align; }
    void SetAlign(TAlign align);
    TAnchors Anchors() const { return m_anchors; }
    void SetAnchors(TAnchors anchors);

    // Caption and Text are one property of the control, as in the class library. Writing the text
    // it already holds changes nothing.
    UnicodeString Caption() const { return GetTextValue(); }
    void SetCaption(const UnicodeString& text) { SetTextValue(text); }
    UnicodeString Text() const { return GetTextValue(); }
    void SetText(const UnicodeString& text) { SetTextValue(text); }

    TFont* Font() const { return m_font.get(); }
    void SetParentFont(bool value);
    TColor Color() const { return m_color; }
    void SetColor(TColor color);
    TCursor Cursor() const { return m_cursor; }
    void SetCursor(TCursor cursor);

    UnicodeString Hint() const { return m_hint; }
    void SetHint(const UnicodeString& hint);
    void SetShowHint(bool value);
    void SetParentShowHint(bool value);
    // Whether a hint is shown over this control: its own setting, or its parent's when it follows it.
    bool EffectiveShowHint() const;

    void SetVisible(bool visible);

    TNotifyEvent OnClick;
    TMouseMoveEvent OnMouseMove;
    TNotifyEvent OnMouseLeave;

    bool SetProperty(const std::string& name, const TDfmValue& value) override;
    bool SetEventNotify(const std::string& name, TNotifyEvent handler) override;
    bool SetEventMouseMove(const std::string& name, TMouseMoveEvent handler) override;

    // A control's widget carries the control's name as its object name.
    void SetName(const UnicodeString& name) override;

    // Layer only: the Qt widget that draws the control.
    QWidget* Widget() const;

protected:
    TControl(TComponent* owner, QWidget* widget);
    virtual UnicodeString GetTextValue() const { return m_text; }
    virtual void SetTextValue(const UnicodeString& text);
    virtual void FontChanged();
    virtual void Click();
    // Qt events of the widget, seen before the widget handles them; true to swallow.
    virtual bool WidgetEvent(QEvent* event);
    void ApplyGeometry();
    void UpdateHint();
    UnicodeString m_text;

private:
    friend class TWinControl;
    friend class TControlEventFilter;
    void ParentFontChanged();
    void RecordAnchorDistances();
    // Calls method on each child of a windowed control; on nothing for any other control.
    void ForEachChild(void (TControl::*method)());

    struct Impl;
    std::unique_ptr<Impl> m_impl;
    TWinControl* m_parent = nullptr;
    int m_left = 0, m_top = 0, m_width = 0, m_height = 0;
    TAlign m_align = alNone;
    TAnchors m_anchors = akLeft | akTop;
    // Distances to the parent's right and bottom edges, kept for akRight / akBottom.
    int m_anchorRight = 0, m_anchorBottom = 0;
    std::unique_ptr<TFont> m_font;
    bool m_parentFont = true;
    TColor m_color = clBtnFace;
    TCursor m_cursor = crDefault;
    UnicodeString m_hint;
    bool m_showHint = false;
    bool m_parentShowHint = true;
    bool m_visible = true;
    bool m_aligning = false;
};

class TWinControl : public TControl {
public:
    ~TWinControl() override;
    // The window handle: the control's own window, valid for the control's life.
    HWND Handle() const;
    int TabOrder() const { return m_tabOrder; }
    void SetTabOrder(int order);
    bool TabStop() const { return m_tabStop; }
    void SetTabStop(bool value);
    int ControlCount() const { return static_cast<int>(m_controls.size()); }
    TControl* Controls(int index) const { return m_controls.at(static_cast<std::size_t>(index)); }
    int ClientWidth() const;
    int ClientHeight() const;
    void SetFocus();

    bool SetProperty(const std::string& name, const TDfmValue& value) override;

protected:
    TWinControl(TComponent* owner, QWidget* widget);
    // Places the aligned and anchored children within the client area.
    void AlignControls();
    bool WidgetEvent(QEvent* event) override;

private:
    friend class TControl;
    std::vector<TControl*> m_controls;
    int m_tabOrder = -1;
    bool m_tabStop = false;
};
