// Forms, the application object and its message loop.
#pragma once

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "rtl/SysUtils.h"
#include "vcl/Controls.h"
#include "vcl/Published.h"

enum TPosition { poDesigned, poDefault, poScreenCenter, poMainFormCenter };

class TCustomForm : public TWinControl {
public:
    explicit TCustomForm(TComponent* owner);
    ~TCustomForm() override;

    // Closes the form; closing the application's main form asks the application to terminate.
    // The window stays up until the handler that asked returns to the message loop.
    void Close();
    // Runs OnShow, then makes the window visible, centred when its position says so.
    void Show();

    TPosition Position() const { return m_position; }
    void SetClientWidth(int width);
    void SetClientHeight(int height);

    TNotifyEvent OnShow;

    bool SetProperty(const std::string& name, const TDfmValue& value) override;
    bool SetEventNotify(const std::string& name, TNotifyEvent handler) override;
    void Loaded() override;

protected:
    // Reads the form description resource named after the class, in capitals.
    void ReadForm(const std::string& className, const TPublishedTable& published);
    bool WidgetEvent(QEvent* event) override;
    void SetTextValue(const UnicodeString& text) override;

private:
    void ApplyConstraints();
    void SetUpTabOrder();
    // Centres the whole window, its frame as far as it is known, on its screen.
    void CentreOnScreen();
    TPosition m_position = poDesigned;
    int m_minWidth = 0, m_minHeight = 0;
    bool m_shownOnce = false;
    // Centred by its client area before the first show; the frame is centred once the window
    // manager has framed the window.
    bool m_frameCentrePending = false;
    std::vector<TWinControl*> m_tabChain;
};

class TForm : public TCustomForm {
public:
    explicit TForm(TComponent* owner) : TCustomForm(owner) {}
};

struct TMessageBoxRequest {
    UnicodeString text;
    UnicodeString caption;
    bool errorIcon = false;
};

class TApplication : public TComponent {
public:
    explicit TApplication(TComponent* owner);
    ~TApplication() override;

    void Initialize();
    bool MainFormOnTaskBar = false;
    // The application's title: the executable's name without extension.
    UnicodeString Title() const { return m_title; }

    // Creates a form owned by the application and stores it into reference before its constructor
    // runs; the first form created becomes the main form.
    template <class T> void CreateForm(T*& reference) {
        void* memory = ::operator new(sizeof(T));
        reference = static_cast<T*>(memory);
        try {
            new (memory) T(this);
        } catch (...) {
            reference = nullptr;
            ::operator delete(memory);
            throw;
        }
        FormCreated(reference);
    }

    TCustomForm* MainForm() const { return m_mainForm; }
    // Shows the main form and processes messages until the application is terminated.
    void Run();
    // Dispatches every pending message and returns.
    void ProcessMessages();
    // Posts the quit request; Terminated turns true when the message loop meets it.
    void Terminate();
    bool Terminated() const { return m_terminated; }
    void HandleException(const Exception& e);
    // The error box: error icon, the application's title, the message.
    void ShowException(const Exception* e);

private:
    void FormCreated(TCustomForm* form);
    friend class TApplicationQuitPoster;
    void QuitReceived();
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    UnicodeString m_title;
    TCustomForm* m_mainForm = nullptr;
    bool m_terminated = false;
};

extern TApplication* Application;

// Every call from the layer into a handler goes through here: an Exception goes to
// Application->HandleException, any other exception becomes an Exception with an empty message.
void DispatchEvent(const std::function<void()>& call);

// Test seam for the application's message box: the hook answers instead of a real box (its result
// is the button pressed). An empty function restores the real box.
void SetMessageBoxHook(std::function<int(const TMessageBoxRequest&)> hook);
