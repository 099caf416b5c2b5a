// Labels, edit boxes, buttons, check boxes and memos.
#pragma once

#include <memory>

#include "rtl/Classes.h"
#include "vcl/Controls.h"

class TLabel : public TControl {
public:
    explicit TLabel(TComponent* owner);
    void SetAutoSize(bool value);
    bool SetProperty(const std::string& name, const TDfmValue& value) override;

protected:
    void SetTextValue(const UnicodeString& text) override;
    void FontChanged() override;
    bool WidgetEvent(QEvent* event) override;

private:
    void AdjustSize();
    bool m_autoSize = true;
};

class TEdit : public TWinControl {
public:
    explicit TEdit(TComponent* owner);
    // Raised once for every change of the text, synchronously inside the write, whoever wrote it.
    TNotifyEvent OnChange;
    bool SetEventNotify(const std::string& name, TNotifyEvent handler) override;

protected:
    UnicodeString GetTextValue() const override;
    void SetTextValue(const UnicodeString& text) override;

private:
    void TextEdited();
    UnicodeString m_lastText;
};

class TButton : public TWinControl {
public:
    explicit TButton(TComponent* owner);
    bool SetProperty(const std::string& name, const TDfmValue& value) override;

protected:
    void SetTextValue(const UnicodeString& text) override;
};

class TCheckBox : public TWinControl {
public:
    explicit TCheckBox(TComponent* owner);
    bool Checked() const;
    void SetChecked(bool value);
    bool SetProperty(const std::string& name, const TDfmValue& value) override;

protected:
    void SetTextValue(const UnicodeString& text) override;
};

enum TScrollStyle { ssNone, ssHorizontal, ssVertical, ssBoth };

class TMemo : public TWinControl {
public:
    explicit TMemo(TComponent* owner);
    ~TMemo() override;
    // The memo's lines. Count does not count the empty place after a final line break.
    TStrings* Lines() const { return m_lines.get(); }
    TScrollStyle ScrollBars() const { return m_scrollBars; }
    void SetScrollBars(TScrollStyle style);
    bool WordWrap() const { return m_wordWrap; }
    void SetWordWrap(bool value);
    bool ReadOnly() const;
    bool SetProperty(const std::string& name, const TDfmValue& value) override;

protected:
    UnicodeString GetTextValue() const override;
    void SetTextValue(const UnicodeString& text) override;

private:
    std::unique_ptr<TStrings> m_lines;
    TScrollStyle m_scrollBars = ssNone;
    bool m_wordWrap = true;
};
