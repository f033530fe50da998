// A handle stands for one operating-system object and only records whether
// it is valid. It never opens or closes anything: the descriptor that owns
// the handle does that (IoDescriptor).
#pragma once

class IoHandle {
 public:
  // An invalid handle: it stands for nothing. constexpr so that a static
  // handle (the descriptors' EMPTY_HANDLE) is ready before any dynamic
  // initialisation runs.
  constexpr IoHandle() : isValid_(false) {}

  // Marks the handle invalid (destroy()); the OS object is left alone.
  virtual ~IoHandle();

  // Marks the handle invalid for good. Validity never returns.
  void destroy();

  // True while the handle stands for an open OS object.
  bool isValid() const;

 protected:
  // Handles are copied only inside the class family.
  IoHandle(const IoHandle& other);
  IoHandle& operator=(const IoHandle& other);

  bool isValid_;
};
