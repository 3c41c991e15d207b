/*
 * Runs at most one registered property animation per object. A finished animation stays registered
 * until stop() or the subject's destruction, so callers chain stop() before start(); the next
 * glide then begins at the property's present value.
 */
#include "ui/kit/Animator.h"

#include <cmath>

namespace vantorell {

// The checks come before anything is created or registered, so a throw leaves the animator
// unchanged.
Animator &Animator::start(QObject *subject, double duration, const QByteArray &property, const QVariant &target,
                          const QEasingCurve &easing) {
    if (!subject) throw AnimatorError("Animation of no object");
    if (animations_.count(subject))
        throw AnimatorError("Animation started on " + std::string(subject->metaObject()->className()) +
                            " while another one is registered");
    const QVariant current = subject->property(property.constData());
    if (!current.isValid())
        throw AnimatorError("Property " + property.toStdString() + " of " + subject->metaObject()->className() +
                            " has no value to animate from");
    if (current.userType() != target.userType())
        throw AnimatorError("Animation of " + property.toStdString() + " from a " + current.typeName() + " to a " +
                            (target.typeName() ? target.typeName() : "null value"));

    // Owned by the subject, so it never outlives what it animates.
    auto *animation = new QPropertyAnimation(subject, property, subject);
    // Seconds to whole milliseconds: 0.25 becomes 250.
    animation->setDuration(int(std::lround(duration * 1000)));
    animation->setStartValue(current);
    animation->setEndValue(target);
    animation->setEasingCurve(easing);
    // stop() leaves this connection in place, so a later start() would add a second one if it
    // weren't unique.
    connect(subject, &QObject::destroyed, this, &Animator::forget, Qt::UniqueConnection);
    animations_[subject] = animation;
    animation->start();
    return *this;
}

Animator &Animator::stop(QObject *subject) {
    auto it = animations_.find(subject);
    if (it == animations_.end()) return *this;
    QPointer<QPropertyAnimation> animation = it->second;
    // Unregistered before stopping, so a slot that stop() triggers can already start a new
    // animation on the subject.
    animations_.erase(it);
    if (animation) {
        animation->stop();
        // Later, not now: stop may be called from inside the animation's own signals.
        animation->deleteLater();
    }
    return *this;
}

// The subject is being destroyed here, so its pointer serves only as a key.
void Animator::forget(QObject *subject) { animations_.erase(subject); }

QPropertyAnimation *Animator::animationOf(QObject *subject) const {
    auto it = animations_.find(subject);
    return it == animations_.end() ? nullptr : it->second.data();
}

}  // namespace vantorell
