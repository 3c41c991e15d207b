#pragma once
// One property animation per subject object. Widgets ask it to glide a
// property (a colour, an effect's strength) to a new value; a new request on
// the same subject first stops the old one, so the new glide starts from
// wherever the interrupted one had got to. The agent's context keeps one for
// every window; kit widgets are handed it (KitParts).
#include "common/Error.h"

#include <QEasingCurve>
#include <QObject>
#include <QPointer>
#include <QPropertyAnimation>
#include <QVariant>

#include <unordered_map>

namespace vantorell {

// A request that breaks the animator's rules: a programming fault.
class AnimatorError : public VantorellError {
public:
    using VantorellError::VantorellError;
    const char *typeName() const override { return "AnimatorError"; }
};

class Animator : public QObject {
    Q_OBJECT
public:
    Animator() = default;

    // Animates the subject's property from its current value to target over
    // duration seconds. Throws AnimatorError when the subject still has an
    // animation registered, the property has no value, or target is of
    // another type than the current value.
    Animator &start(QObject *subject, double duration, const QByteArray &property, const QVariant &target,
                    const QEasingCurve &easing = QEasingCurve(QEasingCurve::InOutSine));
    // Stops and forgets the subject's animation, if any.
    Animator &stop(QObject *subject);

    // The subject's registered animation (finished ones included), or null.
    QPropertyAnimation *animationOf(QObject *subject) const;
    size_t size() const { return animations_.size(); }

private slots:
    void forget(QObject *subject);

private:
    // Keys are held weakly: an entry goes when its subject is destroyed.
    std::unordered_map<QObject *, QPointer<QPropertyAnimation>> animations_;
};

}  // namespace vantorell
