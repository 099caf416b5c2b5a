// The published table: the fields and handlers that a form class names for its form
// description, so that TCustomForm::ReadForm can fill the fields and bind the events by name.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vcl/Controls.h"

struct TPublishedField {
    std::string name;
    std::function<bool(TComponent*)> assign; // false when the component is of the wrong class
};

struct TPublishedMethod {
    enum Kind { Notify, MouseMove };
    std::string name;
    Kind kind;
    TNotifyEvent notify;
    TMouseMoveEvent mouseMove;
};

struct TPublishedTable {
    std::vector<TPublishedField> fields;
    std::vector<TPublishedMethod> methods;
};

template <class C> TPublishedField PublishedField(const char* name, C*& field) {
    return {name, [&field](TComponent* c) {
                C* typed = dynamic_cast<C*>(c);
                if (!typed)
                    return false;
                field = typed;
                return true;
            }};
}

template <class F> TPublishedMethod PublishedMethod(const char* name, F* self, void (F::*method)(TObject*)) {
    return {name, TPublishedMethod::Notify, [self, method](TObject* s) { (self->*method)(s); }, {}};
}

template <class F>
TPublishedMethod PublishedMethod(const char* name, F* self, void (F::*method)(TObject*, TShiftState, int, int)) {
    return {name, TPublishedMethod::MouseMove, {}, [self, method](TObject* s, TShiftState sh, int x, int y) {
                (self->*method)(s, sh, x, y);
            }};
}
