// Common.Classes.TopologicalSort.h - dependency sorts: items come out after the items they
// depend on. TTopologicalSort<T> finds nodes by an equality function, TNamedTopologicalSort<T>
// by exact name. Both place nodes in rounds and give each an order number.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Classes.Containers.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Process.h"

namespace kestrova {

//! One dependency: the node at index Node needs the node at index DependsOn first.
struct RDepGraph {
  int32_t Node = 0;
  int32_t DependsOn = 0;
};

namespace detail {

// Appends to the lists and vectors the sorts fill.
template <class L, class T>
void TopoAppend(L& list, const T& item) {
  if constexpr (requires { list.Add(item); }) {
    list.Add(item);
  } else {
    list.push_back(item);
  }
}

template <class L, class T>
bool TopoContains(const L& list, const T& item) {
  if constexpr (requires { list.IndexOf(item); }) {
    return list.IndexOf(item) >= 0;
  } else {
    return std::find(list.begin(), list.end(), item) != list.end();
  }
}

// The node array, the dependencies and the round algorithm both sorts share. Node is a record
// with an Order field (-1 until placed).
template <class Node>
class TTopologicalSortBase : public TObject {
public:
  //! False after a sort has found a cycle.
  bool CanBeSorted() const noexcept { return fCanBeSorted; }

  //! Sets the node array to n empty entries; nodes and dependencies added before are dropped.
  void ReserveNodes(int32_t n) {
    fNodes.assign(static_cast<size_t>(std::max<int32_t>(n, 0)), Node{});
    fNodeCount = 0;
    fDependencies.clear();
  }

protected:
  int32_t AppendNode(Node node) {
    if (fNodeCount >= static_cast<int32_t>(fNodes.size())) fNodes.resize(std::max<size_t>(4, fNodes.size() * 2));
    fNodes[static_cast<size_t>(fNodeCount)] = std::move(node);
    return fNodeCount++;
  }

  void AppendDependency(int32_t node, int32_t dependsOn) { fDependencies.push_back({node, dependsOn}); }

  void DeleteDependency(int32_t index) {
    int32_t last = static_cast<int32_t>(fDependencies.size()) - 1;
    if (index < 0 || index > last)
      throw Exception("Tried to delete index " + std::to_string(index) + " while the maximum index was " +
                      std::to_string(last));
    fDependencies.erase(fDependencies.begin() + index);
  }

  // Places every node in rounds; false when dependencies remain (a cycle). On success the
  // node indexes in result order.
  bool PlaceNodes(std::vector<int32_t>& ordered) {
    fCanBeSorted = true;
    const size_t count = static_cast<size_t>(fNodeCount);
    // How often each node appears in the remaining dependencies, as Node and as DependsOn.
    std::vector<int32_t> asNode(count, 0), asDependsOn(count, 0);
    for (const RDepGraph& d : fDependencies) {
      ++asNode[static_cast<size_t>(d.Node)];
      ++asDependsOn[static_cast<size_t>(d.DependsOn)];
    }
    auto place = [](Node& node, int32_t order) {
      if (node.Order == -1 || node.Order > order) node.Order = order;
    };

    int32_t level = 0;
    bool removed;
    do {
      for (size_t k = 0; k < count; ++k)
        if (asNode[k] == 0 && asDependsOn[k] == 0) place(fNodes[k], level);
      int32_t next = level + 1;
      removed = false;
      for (int32_t i = static_cast<int32_t>(fDependencies.size()) - 1; i >= 0; --i) {
        const RDepGraph d = fDependencies[static_cast<size_t>(i)];
        if (asNode[static_cast<size_t>(d.DependsOn)] == 0) {
          DeleteDependency(i);
          --asNode[static_cast<size_t>(d.Node)];
          --asDependsOn[static_cast<size_t>(d.DependsOn)];
          place(fNodes[static_cast<size_t>(d.DependsOn)], next);
          removed = true;
        }
        ++next;
      }
      level = next + 1;
    } while (removed);

    if (!fDependencies.empty()) {
      fCanBeSorted = false;
      return false;
    }
    // Ascending order number, equal numbers in node index order.
    ordered.resize(count);
    for (size_t k = 0; k < count; ++k) ordered[k] = static_cast<int32_t>(k);
    std::stable_sort(ordered.begin(), ordered.end(), [this](int32_t a, int32_t b) {
      return fNodes[static_cast<size_t>(a)].Order < fNodes[static_cast<size_t>(b)].Order;
    });
    return true;
  }

  std::vector<Node> fNodes;  // the first fNodeCount entries are in use
  int32_t fNodeCount = 0;
  std::vector<RDepGraph> fDependencies;
  bool fCanBeSorted = true;
};

}  // namespace detail

//! A node of TTopologicalSort<T>.
template <class T>
struct RTopologicalNode {
  int32_t Order = -1;  //!< order number, -1 until the node is placed
  T Element{};         //!< the item
};

//! A node of TNamedTopologicalSort<T>.
template <class T>
struct RNamedTopologicalNode {
  std::string NodeName;  //!< the node's name (letter case counts)
  int32_t Order = -1;    //!< order number, -1 until the node is placed
  T Element{};           //!< the item
};

//! Orders items after the items they depend on; nodes are the items themselves, found by the
//! equality function given at construction.
template <class T>
class TTopologicalSort : public detail::TTopologicalSortBase<RTopologicalNode<T>> {
public:
  using RNodeIndex = RTopologicalNode<T>;

  //! No nodes; equality finds an item among the nodes.
  explicit TTopologicalSort(TEqualityComparison<T> equality) : fEquality(std::move(equality)) {}

  //! Adds a node for the item, or replaces the item of the node it equals.
  void AddNode(const T& item) {
    int32_t index = IndexOf(item);
    if (index >= 0) {
      this->fNodes[static_cast<size_t>(index)].Element = item;
      return;
    }
    this->AppendNode(RNodeIndex{-1, item});
  }

  //! Records that item needs dependsOn first; both must be nodes. An item equal to dependsOn
  //! records nothing.
  void AddDependency(const T& item, const T& dependsOn) {
    int32_t node = IndexOf(item);
    int32_t needed = IndexOf(dependsOn);
    KS_ASSERT(node >= 0 && needed >= 0, "First add node and than its dependencies");
    if (fEquality(item, dependsOn)) return;
    this->AppendDependency(node, needed);
  }

  //! Appends the items to the list, dependencies before their dependents (the list is not
  //! cleared); on a cycle raises EAssertionFailed and appends nothing.
  template <class L>
  void Sort(L& list) {
    std::vector<int32_t> ordered;
    bool placed = this->PlaceNodes(ordered);
    KS_ASSERT(placed, "Cycle (circular dependency) detected, cannot sort further. Dependencies left:\r\n");
    for (int32_t k : ordered) detail::TopoAppend(list, this->fNodes[static_cast<size_t>(k)].Element);
  }

private:
  int32_t IndexOf(const T& item) const {
    for (int32_t k = 0; k < this->fNodeCount; ++k)
      if (fEquality(this->fNodes[static_cast<size_t>(k)].Element, item)) return k;
    return -1;
  }

  TEqualityComparison<T> fEquality;
};

//! Orders items after the items they depend on; nodes are named by texts compared exactly.
template <class T>
class TNamedTopologicalSort : public detail::TTopologicalSortBase<RNamedTopologicalNode<T>> {
public:
  using RNodeIndex = RNamedTopologicalNode<T>;

  //! No nodes.
  TNamedTopologicalSort() = default;

  //! Sets the node array to n empty entries; nodes and dependencies added before are dropped.
  void ReserveNodes(int32_t n) {
    detail::TTopologicalSortBase<RNodeIndex>::ReserveNodes(n);
    fIndex.clear();
  }

  //! Adds a node under the name (true), or replaces the item of the node of that name (false).
  bool AddNode(const std::string& name, const T& item) {
    auto it = fIndex.find(name);
    if (it != fIndex.end()) {
      this->fNodes[static_cast<size_t>(it->second)].Element = item;
      return false;
    }
    fIndex.emplace(name, this->AppendNode(RNodeIndex{name, -1, item}));
    return true;
  }

  //! Records that the node name needs the node dependsOnName first. A name that is no node is
  //! traced and the dependency ignored; a node's dependency on itself is ignored.
  void AddDependency(const std::string& name, const std::string& dependsOnName) {
    int32_t node = IndexOf(name);
    int32_t needed = IndexOf(dependsOnName);
    if (node < 0) Trace("NamedTopologicalSort error: " + name + " node noes not exist");
    if (needed < 0) Trace("NamedTopologicalSort error: " + dependsOnName + " node noes not exist");
    if (node < 0 || needed < 0 || name == dependsOnName) return;
    this->AppendDependency(node, needed);
  }

  //! Appends the items to the list, dependencies before their dependents, leaving out items the
  //! list already holds (the list is not cleared); on a cycle raises an error and appends nothing.
  template <class L>
  void Sort(L& list) {
    std::vector<int32_t> ordered;
    if (!this->PlaceNodes(ordered)) throw Exception("Cycle (circular dependency) detected, cannot sort further!");
    for (int32_t k : ordered) {
      const T& item = this->fNodes[static_cast<size_t>(k)].Element;
      if (!detail::TopoContains(list, item)) detail::TopoAppend(list, item);
    }
  }

private:
  int32_t IndexOf(const std::string& name) const {
    auto it = fIndex.find(name);
    return it == fIndex.end() ? -1 : it->second;
  }

  std::unordered_map<std::string, int32_t> fIndex;  // node name to node index
};

}  // namespace kestrova
