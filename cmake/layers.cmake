# The library's layers. Each is an OBJECT library compiled from the .cpp files of one folder,
# and it sees the headers of its own folder and of the layers it names, nothing else: an
# #include that runs against the layering does not compile. The shared and static libraries are
# assembled from every layer's objects.
#
# A folder's headers are reached through links in the build tree
# (<build>/layers/<name>/<folder>/<header> -> <source>/<folder>/<header>), one directory per
# layer, so a layer's include path names only its own folder even where one folder holds another
# (mls/ and mls/engine/).

set(ZERV_LAYERS "")

# zerv_layer(<name> <folder> [DEPENDS <layer or target>...]): the layer zerv_<name>.
function(zerv_layer name folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "DEPENDS")
  set(target zerv_${name})
  set(src ${PROJECT_SOURCE_DIR}/${folder})
  set(view ${PROJECT_BINARY_DIR}/layers/${name})
  file(GLOB sources CONFIGURE_DEPENDS ${src}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${src}/*.h)
  # A header removed from the folder must not stay reachable through a stale link.
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view}/${folder})
  foreach(header ${headers})
    get_filename_component(file ${header} NAME)
    file(CREATE_LINK ${header} ${view}/${folder}/${file} SYMBOLIC)
  endforeach()
  add_library(${target} OBJECT ${sources})
  target_include_directories(${target} PUBLIC ${view})
  foreach(dep ${arg_DEPENDS})
    if(TARGET zerv_${dep})
      target_link_libraries(${target} PUBLIC zerv_${dep})
    else()
      target_link_libraries(${target} PUBLIC ${dep})
    endif()
  endforeach()
  set(ZERV_LAYERS ${ZERV_LAYERS} ${target} PARENT_SCOPE)
endfunction()
