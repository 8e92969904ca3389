#pragma once

// What a declarative view renders to: a tree of typed nodes that the hosting
// controller keeps and the tests and test hooks read. A bridged platform
// view (a representable) is made once and then updated while it stays in
// the tree.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tesk::platform {

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

class ViewRepresentable {
public:
    virtual ~ViewRepresentable() = default;
    virtual std::shared_ptr<void> makeView() = 0;
    virtual void updateView(const std::shared_ptr<void>& view) = 0;
};

struct ViewNode {
    std::string kind;  // "vstack", "image", "text", "rectangle", "representable", "empty"
    std::string identifier;  // what the content is, for readers of the model
    std::map<std::string, std::string> attributes;
    std::vector<ViewNode> children;
    std::optional<std::string> title;  // becomes the window's title
    std::function<void()> onAppear;    // run each time the node comes on screen
    std::shared_ptr<ViewRepresentable> representable;
};

}  // namespace tesk::platform
