// The layer document as the compositor takes it: a reply of the imports (or a saved
// project) read as the page reads it (the same defaults, the same tree from the
// records' parents, the same pictures as its canvas gives them back), with the paths
// of its layers for people to name them, and its type layers' records for new words.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/import/layer_document.h"
#include "compose/compose.h"

namespace layova {

class DocumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A type layer of the document: where it is, its style record and words as opened.
struct TypeLayer {
  std::string path;  // names of its groups and its own, joined by "/"
  std::string id;
  Json text;           // the record's "text" member
  std::string words;   // its words as opened (UTF-8)
  bool drawable = false;  // the record carries what the type renderer needs
  compose::PicturePtr image;
  compose::Rect bounds;
};

struct LoadedDocument {
  compose::Document doc;
  std::vector<TypeLayer> type_layers;  // topmost first
  std::vector<std::string> warnings;   // pictures that could not be decoded
};

// Reads a reply of "/parse" (a layer document or a project). Throws DocumentError
// with what the page would say when it is no document.
LoadedDocument load_layer_document(const Json& reply);

// A PNG or JPEG data URI decoded to straight RGBA as the page's canvas gives it back
// (each colour premultiplied by alpha in 8 bits and divided again). Throws
// DocumentError on anything else.
compose::PicturePtr decode_picture(const std::string& data_uri);

// The same for the pixels of a rendering.
compose::PicturePtr picture_from_rgba(int width, int height, std::vector<uint8_t> rgba);
// Straight RGBA pixels as they come back from the page's canvas: each colour
// premultiplied by alpha in 8 bits and divided again (none under zero alpha).
void canvas_round_trip(std::vector<uint8_t>& rgba);

// Every node's path (group names and its own, "/" between; a later node whose path
// is taken gets "#2", "#3", ...), topmost first, with the node.
std::vector<std::pair<std::string, compose::Node*>> node_paths(compose::Document& doc);

// The node a person names: by its path, or by its name alone when that names one
// node. Throws DocumentError naming what was not found or what is ambiguous.
compose::Node* find_node(compose::Document& doc, const std::string& name_or_path);

}  // namespace layova
