# The window: Dear ImGui (Debian's static library with its GLFW and OpenGL 3 back ends) on
# GLFW, and the built-in logo and window icon embedded at build time from assets/.
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
pkg_check_modules(GLFW REQUIRED IMPORTED_TARGET glfw3)
find_package(OpenGL REQUIRED)

set(VL_UI_EMBEDDED ${CMAKE_CURRENT_BINARY_DIR}/ui_embedded.cpp)
set(VL_UI_ASSETS ${PROJECT_SOURCE_DIR}/assets/logo.png ${PROJECT_SOURCE_DIR}/assets/icon.png)
add_custom_command(
  OUTPUT ${VL_UI_EMBEDDED}
  COMMAND ${CMAKE_COMMAND} -DOUT=${VL_UI_EMBEDDED} -DNAMES=logo_png,icon_png
          -DFILES=${PROJECT_SOURCE_DIR}/assets/logo.png,${PROJECT_SOURCE_DIR}/assets/icon.png
          -P ${CMAKE_CURRENT_SOURCE_DIR}/ui/embed.cmake
  DEPENDS ${VL_UI_ASSETS} ${CMAKE_CURRENT_SOURCE_DIR}/ui/embed.cmake
  VERBATIM)
target_sources(vl_agent_core PRIVATE ${VL_UI_EMBEDDED})
set_source_files_properties(${VL_UI_EMBEDDED} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

# ImGui's headers are third-party: include them as system headers so our warnings stay ours.
# The window toolkit stays inside the library; what includes the window's headers (view.hpp
# uses ImGui's types) links vl_agent_window instead of vl_agent_core.
get_target_property(VL_IMGUI_INCLUDES PkgConfig::IMGUI INTERFACE_INCLUDE_DIRECTORIES)
target_include_directories(vl_agent_core SYSTEM PRIVATE ${VL_IMGUI_INCLUDES})
target_link_libraries(vl_agent_core PRIVATE PkgConfig::IMGUI PkgConfig::GLFW OpenGL::GL ${CMAKE_DL_LIBS})

add_library(vl_agent_window INTERFACE)
target_include_directories(vl_agent_window SYSTEM INTERFACE ${VL_IMGUI_INCLUDES})
target_link_libraries(vl_agent_window INTERFACE vl_agent_core PkgConfig::IMGUI)
