#pragma once
// Tile geometry shared by the relax games: integer pairs and rectangles in
// tile units, easing curves, a seedable dice and the grid that maps tiles to
// the pieces covering them and to pixels. Qt Core and Gui value types only.
#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QSizeF>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantorell::games {

// Division rounded toward minus infinity.
constexpr int floorDiv(int a, int b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

struct Float2 {
    double x = 0, y = 0;
    Float2 operator+(const Float2 &o) const { return {x + o.x, y + o.y}; }
    Float2 operator-(const Float2 &o) const { return {x - o.x, y - o.y}; }
    QPointF toQPointF() const { return {x, y}; }
};

struct Int2 {
    int x = 0, y = 0;
    constexpr Int2() = default;
    constexpr Int2(int x_, int y_) : x(x_), y(y_) {}
    explicit Int2(const QSize &s) : x(s.width()), y(s.height()) {}
    explicit Int2(const QSizeF &s) : x(int(s.width())), y(int(s.height())) {}
    explicit Int2(const QPoint &p) : x(p.x()), y(p.y()) {}

    Int2 operator+(const Int2 &o) const { return {x + o.x, y + o.y}; }
    Float2 operator+(const Float2 &o) const { return {x + o.x, y + o.y}; }
    Int2 operator-(const Int2 &o) const { return {x - o.x, y - o.y}; }
    Int2 operator*(const Int2 &o) const { return {x * o.x, y * o.y}; }
    Int2 operator/(const Int2 &o) const { return {floorDiv(x, o.x), floorDiv(y, o.y)}; }
    Int2 operator/(int d) const { return {floorDiv(x, d), floorDiv(y, d)}; }
    bool operator==(const Int2 &o) const { return x == o.x && y == o.y; }
    bool operator!=(const Int2 &o) const { return !(*this == o); }
    explicit operator bool() const { return x != 0 || y != 0; }
    bool is_zero() const { return x == 0 && y == 0; }

    Int2 &transpose() { std::swap(x, y); return *this; }
    Int2 &add(const Int2 &o) { x += o.x; y += o.y; return *this; }
    Int2 &sub(const Int2 &o) { x -= o.x; y -= o.y; return *this; }
    Int2 &mul(const Int2 &o) { x *= o.x; y *= o.y; return *this; }
    QSize to_QSize() const { return {x, y}; }
    QPoint to_QPoint() const { return {x, y}; }
};

inline Float2 operator*(double r, const Int2 &a) { return {r * a.x, r * a.y}; }

struct Int2Hash {
    std::size_t operator()(const Int2 &v) const { return std::hash<std::string>()(std::to_string(v.x) + "," + std::to_string(v.y)); }
};

// left (x), top (y), width (z), height (w), in tiles.
struct RectI {
    int left = 0, top = 0, width = 0, height = 0;
    constexpr RectI() = default;
    constexpr RectI(int l, int t, int w, int h) : left(l), top(t), width(w), height(h) {}
    RectI(const Int2 &leftTop, const Int2 &size) : left(leftTop.x), top(leftTop.y), width(size.x), height(size.y) {}
    explicit RectI(const Int2 &size) : width(size.x), height(size.y) {}
    explicit RectI(const QRect &r) : left(r.left()), top(r.top()), width(r.width()), height(r.height()) {}
    explicit RectI(const QRectF &r) : left(int(r.left())), top(int(r.top())), width(int(r.width())), height(int(r.height())) {}

    int right() const { return left + width; }
    int bottom() const { return top + height; }
    Int2 left_top() const { return {left, top}; }
    Int2 size() const { return {width, height}; }
    void set_left_top(const Int2 &p) { left = p.x; top = p.y; }
    void set_size(const Int2 &s) { width = s.x; height = s.y; }
    int area() const { return width * height; }
    explicit operator bool() const { return width != 0 && height != 0; }
    bool operator==(const RectI &o) const { return left == o.left && top == o.top && width == o.width && height == o.height; }
    bool operator!=(const RectI &o) const { return !(*this == o); }

    bool contains(const RectI &s) const { return left <= s.left && s.right() <= right() && top <= s.top && s.bottom() <= bottom(); }
    bool contains(const Int2 &p) const { return left <= p.x && p.x < right() && top <= p.y && p.y < bottom(); }
    // Every tile, row by row from the top, left to right.
    std::vector<Int2> range_iter() const;
    // Moved (never resized) into the larger rectangle.
    RectI &clamp(const RectI &larger);
    RectI &move(const Int2 &by) { left += by.x; top += by.y; return *this; }
    RectI &shrink(int n) { left += n; top += n; width -= 2 * n; height -= 2 * n; return *this; }
    RectI &expand(int n) { return shrink(-n); }
    RectI &align_left(int x) { left = x; return *this; }
    QRect to_QRect() const { return {left, top, width, height}; }
    QRectF to_QRectF() const { return {double(left), double(top), double(width), double(height)}; }
};

// Easing curves over t in 0..1.
namespace Interpolator {
double LINEAR(double t);
double IN_OUT_CUBE(double t);
}  // namespace Interpolator
using Curve = double (*)(double);
// p0 + curve(factor) * (p1 - p0).
Float2 interpolate(const Int2 &p0, const Int2 &p1, double factor, Curve curve = Interpolator::LINEAR);

// A uniformly chosen n with 0 <= n < a (b absent) or a <= n < b, in steps of step.
int random_int(int a, std::optional<int> b = std::nullopt, int step = 1);
// Makes the dice repeatable (tests); the games seed it from the system otherwise.
void seed_random(std::uint64_t seed);

// The base of every game piece: a short id and the tiles it covers.
struct GridPiece {
    std::string id;
    RectI tile_rect;
    virtual ~GridPiece() = default;
};

// Which piece covers each tile, and where tiles are in pixels.
class Grid {
public:
    Grid(int width, int height, const Int2 &pixel_origin, const Int2 &tile_pixel_size);

    static const Int2 NEIGHBOR_OFFSETS[8];

    const RectI &tile_rect() const { return rect_; }
    const Int2 &pixel_origin() const { return origin_; }
    const Int2 &tile_pixel_size() const { return tileSize_; }

    bool contains(const RectI &r) const { return rect_.contains(r); }
    bool contains(const Int2 &t) const { return rect_.contains(t); }
    bool contains(const GridPiece *piece) const;
    GridPiece *get(const Int2 &t) const { return contains(t) ? slots_[index(t)] : nullptr; }
    // Requires a tile inside the grid.
    void set(const Int2 &t, GridPiece *piece);
    // Every tile of the piece must be empty; afterwards each refers to it.
    void add(GridPiece *piece);
    // Every tile of the piece must refer to it; afterwards each is empty.
    void remove(GridPiece *piece);
    std::vector<std::pair<Int2, GridPiece *>> piece_iter() const { return piece_iter(rect_); }
    std::vector<std::pair<Int2, GridPiece *>> piece_iter(const RectI &r) const;
    // The eight neighbours in NEIGHBOR_OFFSETS order; absent outside the grid.
    std::vector<std::optional<Int2>> neighbor_iter(const Int2 &t) const;

    RectI tile_rect_pixels(const RectI &tiles) const;
    Int2 pixel_tile_index(const Int2 &pixel) const { return (pixel - origin_) / tileSize_; }
    Int2 tile_index_pixel(const Int2 &t) const { return tileSize_ * t + origin_; }

private:
    int index(const Int2 &t) const { return t.y * rect_.width + t.x; }
    RectI rect_;
    Int2 origin_, tileSize_;
    std::vector<GridPiece *> slots_;
};

}  // namespace vantorell::games
