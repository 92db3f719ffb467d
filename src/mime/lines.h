#pragma once

// LineList: an ordered list of text lines without terminators, as message and part texts are
// kept. Lines are stored in shared, immutable blocks, so that copying a list or appending one
// list to another (which composing a message does at every level of the part tree) shares the
// stored text instead of copying it; a multi-megabyte Base64 body is held once.

#include <cstddef>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lembrix::mime {

class LineList {
  public:
    LineList() = default;
    LineList(std::initializer_list<std::string_view> lines);

    // `text` cut into lines of `width` characters, the last one possibly shorter; an empty text
    // gives no line. The text is moved into the list, not copied.
    [[nodiscard]] static LineList fromFixedWidth(std::string text, std::size_t width);

    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] bool empty() const { return size() == 0; }
    // 0-based; the index must be below size().
    [[nodiscard]] std::string_view operator[](std::size_t index) const;

    void push_back(std::string_view line);
    // Appends every line of other; the storage of other is shared, not copied.
    void append(const LineList& other);
    void clear();

    // Octets the list takes when every line is written followed by CR LF.
    [[nodiscard]] std::size_t octetsWithCrLf() const;
    // Writes every line followed by CR LF.
    void writeTo(std::ostream& out) const;

    [[nodiscard]] std::vector<std::string> toVector() const;

    class const_iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string_view;

        const_iterator() = default;
        std::string_view operator*() const;
        const_iterator& operator++();
        const_iterator operator++(int) {
            auto before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const const_iterator&, const const_iterator&) = default;

      private:
        friend class LineList;
        const_iterator(const LineList* list, std::size_t block, std::size_t line);
        void skipExhaustedBlocks();

        const LineList* list_ = nullptr;
        std::size_t block_ = 0;  // index into the shared blocks; == their count for the tail
        std::size_t line_ = 0;
    };

    [[nodiscard]] const_iterator begin() const;
    [[nodiscard]] const_iterator end() const;

  private:
    // One run of lines: either cut at a fixed width or delimited by end offsets.
    struct Block {
        std::string text;
        std::vector<std::size_t> ends;  // end offset of each line; unused when width > 0
        std::size_t width = 0;

        [[nodiscard]] std::size_t lineCount() const;
        [[nodiscard]] std::string_view line(std::size_t index) const;
    };

    // Moves the tail into a shared block, so that later lines follow the shared ones.
    void sealTail();
    [[nodiscard]] const Block& blockAt(std::size_t index) const;

    std::vector<std::shared_ptr<const Block>> shared_;
    Block tail_;  // lines added by push_back since the last append; owned, never shared
};

}  // namespace lembrix::mime
