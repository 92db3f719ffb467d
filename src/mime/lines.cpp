/*
 * Stores lines in a vector of shared, immutable blocks followed by one owned tail block, which is
 * where push_back writes. Indexing, counting and iteration walk the shared blocks in order and
 * then the tail; blockAt maps the index equal to the shared count onto the tail. append first
 * seals the tail into a shared block, so that the other list's blocks follow it, then copies the
 * other list's tail. Each block cuts its text either at a fixed width or at recorded end offsets.
 */
#include "mime/lines.h"

#include <algorithm>
#include <ostream>
#include <stdexcept>

namespace lembrix::mime {

std::size_t LineList::Block::lineCount() const {
    if (width > 0) {
        // Ceiling division: 145 characters at width 72 give (145 + 71) / 72 = 3 lines.
        return (text.size() + width - 1) / width;
    }
    return ends.size();
}

std::string_view LineList::Block::line(std::size_t index) const {
    const std::string_view all(text);
    if (width > 0) {
        // substr clamps the last line: index 2 at width 72 starts at 144 and yields the one
        // remaining character.
        return all.substr(index * width, width);
    }
    // Lines are stored back to back without separators; each one runs from the previous line's end
    // offset to its own.
    const std::size_t start = index == 0 ? 0 : ends[index - 1];
    return all.substr(start, ends[index] - start);
}

LineList::LineList(std::initializer_list<std::string_view> lines) {
    for (std::string_view line : lines) {
        push_back(line);
    }
}

LineList LineList::fromFixedWidth(std::string text, std::size_t width) {
    // lineCount divides by the width, so zero is refused here rather than at first use.
    if (width == 0) {
        throw std::invalid_argument("LineList: line width must be above 0");
    }
    LineList list;
    if (!text.empty()) {
        auto block = std::make_shared<Block>();
        block->text = std::move(text);
        block->width = width;
        list.shared_.push_back(std::move(block));
    }
    return list;
}

std::size_t LineList::size() const {
    std::size_t count = tail_.lineCount();
    for (const auto& block : shared_) {
        count += block->lineCount();
    }
    return count;
}

const LineList::Block& LineList::blockAt(std::size_t index) const {
    return index < shared_.size() ? *shared_[index] : tail_;
}

std::string_view LineList::operator[](std::size_t index) const {
    // b runs one past the last shared index so that blockAt reaches the tail.
    for (std::size_t b = 0; b <= shared_.size(); ++b) {
        const Block& block = blockAt(b);
        const std::size_t count = block.lineCount();
        if (index < count) {
            return block.line(index);
        }
        // The index becomes relative to the next block.
        index -= count;
    }
    throw std::out_of_range("LineList: index out of range");
}

void LineList::push_back(std::string_view line) {
    tail_.text.append(line);
    // An empty line records the same end offset as the line before it, so it still counts as a
    // line.
    tail_.ends.push_back(tail_.text.size());
}

void LineList::sealTail() {
    if (tail_.lineCount() > 0) {
        // A tail without lines is dropped, so sealing never adds an empty shared block; the tail
        // is then reset from its moved-from state.
        shared_.push_back(std::make_shared<const Block>(std::move(tail_)));
    }
    tail_ = Block{};
}

void LineList::append(const LineList& other) {
    // On self-append the vector would insert its own range and the tail would be sealed before
    // being read; a copy shares the blocks and gives a stable source.
    if (&other == this) {
        const LineList copy = other;
        append(copy);
        return;
    }
    sealTail();
    shared_.insert(shared_.end(), other.shared_.begin(), other.shared_.end());
    // The tail is copied rather than shared because it stays mutable; later push_back calls extend
    // this copy after the other list's lines.
    tail_ = other.tail_;
}

void LineList::clear() {
    shared_.clear();
    tail_ = Block{};
}

std::size_t LineList::octetsWithCrLf() const {
    std::size_t total = 0;
    for (std::size_t b = 0; b <= shared_.size(); ++b) {
        const Block& block = blockAt(b);
        // Each line adds 2 octets for CR LF: a block "abcd" with ends {2, 4} counts 4 + 2 * 2 = 8.
        total += block.text.size() + 2 * block.lineCount();
    }
    return total;
}

void LineList::writeTo(std::ostream& out) const {
    for (std::string_view line : *this) {
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
        out.write("\r\n", 2);
    }
}

std::vector<std::string> LineList::toVector() const {
    std::vector<std::string> lines;
    lines.reserve(size());
    for (std::string_view line : *this) {
        lines.emplace_back(line);
    }
    return lines;
}

LineList::const_iterator::const_iterator(const LineList* list, std::size_t block, std::size_t line)
    : list_(list), block_(block), line_(line) {
    // Moves past shared blocks whose lines are used up. The tail is never skipped, so an iterator
    // at the tail's line count equals end().
    skipExhaustedBlocks();
}

void LineList::const_iterator::skipExhaustedBlocks() {
    while (block_ < list_->shared_.size() && line_ >= list_->shared_[block_]->lineCount()) {
        ++block_;
        line_ = 0;
    }
}

std::string_view LineList::const_iterator::operator*() const {
    return list_->blockAt(block_).line(line_);
}

LineList::const_iterator& LineList::const_iterator::operator++() {
    ++line_;
    skipExhaustedBlocks();
    return *this;
}

LineList::const_iterator LineList::begin() const {
    return const_iterator(this, 0, 0);
}

LineList::const_iterator LineList::end() const {
    // Equality compares list, block and line, so end() must sit exactly at the tail's line count.
    return const_iterator(this, shared_.size(), tail_.lineCount());
}

}  // namespace lembrix::mime
