#pragma once
// One FarmTalk message: a list of fields, each text (UTF-8) or raw bytes.
// A raw field may be a view into memory it does not own (file data that is
// copied only once, straight into the send buffer); its keeper, when given,
// holds that memory alive as long as the field lives.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantorell {

class Field {
public:
    Field() = default;
    // Text fields (sent as UTF-8).
    Field(std::string text) : own_(std::move(text)) {}
    Field(const char *text) : own_(text) {}
    Field(std::string_view text) : own_(text) {}

    // Raw bytes owned by the field.
    static Field bytes(std::string data) {
        Field f(std::move(data));
        f.raw_ = true;
        return f;
    }
    // Raw bytes owned elsewhere; `keeper` (optional) keeps them alive.
    static Field view(std::string_view data, std::shared_ptr<const void> keeper = {}) {
        Field f;
        f.raw_ = true;
        f.isView_ = true;
        f.view_ = data;
        f.keeper_ = std::move(keeper);
        return f;
    }

    bool isRaw() const { return raw_; }
    bool isText() const { return !raw_; }
    std::string_view data() const { return isView_ ? view_ : std::string_view(own_); }
    size_t size() const { return data().size(); }
    // The field as an owned string (a copy for views).
    std::string str() const { return std::string(data()); }

    bool operator==(std::string_view other) const { return data() == other; }
    bool operator!=(std::string_view other) const { return data() != other; }
    bool operator==(const char *other) const { return data() == std::string_view(other); }
    bool operator!=(const char *other) const { return data() != std::string_view(other); }
    bool operator==(const std::string &other) const { return data() == std::string_view(other); }
    bool operator!=(const std::string &other) const { return data() != std::string_view(other); }
    bool operator==(const Field &other) const { return raw_ == other.raw_ && data() == other.data(); }
    bool operator!=(const Field &other) const { return !(*this == other); }

private:
    std::string own_;
    std::string_view view_;
    std::shared_ptr<const void> keeper_;
    bool raw_ = false;
    bool isView_ = false;
};

using Message = std::vector<Field>;

// The bytes a message's fields hold, without framing.
inline size_t fieldBytes(const Message &fields) {
    size_t n = 0;
    for (const Field &f : fields) n += f.size();
    return n;
}

// "[a, b, <300 bytes>]": a field shows as itself when it is 1 to 100
// characters of ASCII, otherwise as its length.
std::string debugFields(const Message &fields);
// Python-like list form with each field cut to `cut` bytes: ['7', b'...'].
std::string listForm(const Message &fields, size_t cut = 64);

}  // namespace vantorell
