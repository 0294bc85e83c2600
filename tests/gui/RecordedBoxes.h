// Message boxes recorded instead of shown, answered with OK, for the life of the object.
#pragma once

#include "MessageBox.h"

#include <QStringList>

class TRecordedBoxes : public IMessageBoxPresenter
{
public:
    TRecordedBoxes() { FPrevious = SetMessageBoxPresenter(this); }
    ~TRecordedBoxes() override { SetMessageBoxPresenter(FPrevious); }
    TRecordedBoxes(const TRecordedBoxes &) = delete;
    TRecordedBoxes &operator=(const TRecordedBoxes &) = delete;
    int ShowMessage(const QString &Text, const QString &, unsigned Flags) override
    {
        Texts << Text;
        LastFlags = Flags;
        return IDOK;
    }
    QStringList Texts;
    unsigned LastFlags = 0;

private:
    IMessageBoxPresenter *FPrevious = nullptr;
};
