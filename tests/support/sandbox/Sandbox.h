// A throw-away sandbox root for the Win32 stand-in's file names: Windows paths map below it.
#pragma once

#include <string>

namespace hly::test {

class Sandbox {
 public:
  Sandbox();   // a fresh root, installed as the stand-in's sandbox
  ~Sandbox();  // uninstalls and removes it
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& Root() const { return root_; }
  // Copies a host file to a Windows path (folders made as needed).
  void Deploy(const std::string& hostFile, const std::u16string& windowsPath) const;
  // Puts the very file `hostFile` at a Windows path, so that loading it there binds the copy this
  // program already has loaded (a symbolic link on the stand-in; a hard link on Windows, whose loader
  // finds a loaded module by the file's identity).
  void Link(const std::string& hostFile, const std::u16string& windowsPath) const;
  void Write(const std::u16string& windowsPath, const std::string& content) const;
  std::string HostPath(const std::u16string& windowsPath) const;

 private:
  std::string root_;
};

}  // namespace hly::test
