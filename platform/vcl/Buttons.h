/*
 * A button that shows a bitmap glyph, set up from form data.
 */
#pragma once

#include "vcl/Controls.h"

class TSpeedButton : public TControl {
public:
    explicit TSpeedButton(TComponent* owner);
    bool SetProperty(const std::string& name, const TDfmValue& value) override;
};
