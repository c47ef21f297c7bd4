// The autograd side of the inference operators registered with torch's
// dispatcher from C++: a result whose inputs require grad gets a node that
// raises when a backward reaches it, so the forward works as for any other
// operator and a gradient is never silently missing.
#pragma once

#include <string>

#include <ATen/ATen.h>
#include <torch/csrc/autograd/functions/basic_ops.h>
#include <torch/csrc/autograd/functions/utils.h>

namespace zeb_cpu {

template <typename... Inputs>
at::Tensor refuse_backward(const char* op, at::Tensor result, const Inputs&... inputs) {
  if (torch::autograd::compute_requires_grad(inputs...)) {
    auto node = c10::make_intrusive<torch::autograd::Error>(
        std::string(op) + " has no autograd formula (an inference operator)",
        torch::autograd::collect_next_edges(inputs...));
    torch::autograd::set_history(result, node);
  }
  return result;
}

}  // namespace zeb_cpu
