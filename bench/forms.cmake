# Page parsing and form filling against libxml2's HTML parser (Debian
# libxml2-dev, listed in packages/forms.txt).
find_package(LibXml2)
if(LibXml2_FOUND)
  add_executable(forms_bench ${CMAKE_CURRENT_LIST_DIR}/forms_bench.cc)
  target_link_libraries(forms_bench PRIVATE engine_core benchmark::benchmark LibXml2::LibXml2)
else()
  message(WARNING "libxml2 not found (apt-get install libxml2-dev): forms_bench is not built")
endif()
